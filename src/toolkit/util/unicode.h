// UTF-8 text handled one code point at a time: decoding, simple case mapping and trimming of
// white space. Bytes that are not well-formed UTF-8 are never dropped or merged: each one is taken
// on its own and, where text is transformed, kept as it is.
//
// Case mapping is Unicode's simple (one code point to one code point) mapping, from the tables in
// case_tables.inc; it does not depend on the process locale.

#ifndef SYSSERVD_TOOLKIT_UTIL_UNICODE_H_
#define SYSSERVD_TOOLKIT_UTIL_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace toolkit::util {

// One decoded code point: `rune` is -1 for an ill-formed byte (overlong forms, surrogates and
// values above U+10FFFF included), and `size` is then 1. `text` must not be empty.
struct Rune {
  char32_t rune;
  size_t size;
  bool valid() const { return rune != static_cast<char32_t>(-1); }
};
Rune DecodeRune(std::string_view text);

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t rune);

// The simple lower (upper) case mapping of one code point; code points without one map to
// themselves.
char32_t SimpleLower(char32_t rune);
char32_t SimpleUpper(char32_t rune);

// The text with every code point mapped by SimpleLower() (SimpleUpper()).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace toolkit::util

#endif  // SYSSERVD_TOOLKIT_UTIL_UNICODE_H_
