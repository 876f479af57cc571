#include "toolkit/util/unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace toolkit::util {
namespace {

TEST(UnicodeTest, DecodeRuneTakesIllFormedBytesOneByOne) {
  const struct {
    std::string text;
    char32_t rune;  // -1 for ill-formed
    size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\u00e9x", U'\u00e9', 2},
      {"\u20ac", U'\u20ac', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xc0\x80", static_cast<char32_t>(-1), 1},          // overlong
      {"\xed\xa0\x80", static_cast<char32_t>(-1), 1},      // surrogate
      {"\xf4\x90\x80\x80", static_cast<char32_t>(-1), 1},  // above U+10FFFF
      {"\xe2\x82", static_cast<char32_t>(-1), 1},          // cut short
      {"\x80", static_cast<char32_t>(-1), 1},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.rune, c.rune) << c.text;
    EXPECT_EQ(r.size, c.size) << c.text;
  }
}

TEST(UnicodeTest, IsValidUtf8) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain \u00e9\u20ac\U0001F600"));
  EXPECT_FALSE(IsValidUtf8("ok\xc0\x80"));        // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8(std::string("a\xe2\x82", 3)));  // cut short at the end
}

TEST(UnicodeTest, SimpleCaseMapping) {
  const struct {
    std::string text, lower, upper;
  } cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÀéÎøÿ", "àéîøÿ", "ÀÉÎØŸ"},
      {"ĀāĲĳŽž", "āāĳĳžž", "ĀĀĲĲŽŽ"},        // alternating pairs
      {"ΣίσυφοςΩ", "σίσυφοςω", "ΣΊΣΥΦΟΣΩ"},  // one code point at a time: no final-sigma rule
      {"Жёлтый", "жёлтый", "ЖЁЛТЫЙ"},
      {"ß ǅ", "ß ǆ", "ß Ǆ"},                 // ß has no one-code-point upper case
      {"\u0130\u0131\u017f", "i\u0131\u017f", "\u0130IS"},
      {"\u212a\U00010400", "k\U00010428", "\u212a\U00010400"},
      {"a\xff\xc0", "a\xff\xc0", "A\xff\xc0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
    EXPECT_EQ(ToUpper(c.text), c.upper) << c.text;
  }
}

TEST(UnicodeTest, TrimSpace) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a\r\n", "a"},
      {"\u00a0\u3000\u2028a\u0085\u200a", "a"},
      {"\u200bA\u200b", "\u200bA\u200b"},  // zero width space is not white space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace toolkit::util
