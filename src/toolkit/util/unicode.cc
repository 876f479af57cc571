#include "toolkit/util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace toolkit::util {
namespace {

constexpr char32_t kInvalid = static_cast<char32_t>(-1);

struct CaseRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};

#include "toolkit/util/case_tables.inc"

template <size_t N>
char32_t MapCase(const CaseRange (&table)[N], char32_t rune) {
  // The first range that does not end before `rune`.
  const CaseRange* range = std::lower_bound(
      std::begin(table), std::end(table), rune,
      [](const CaseRange& r, char32_t value) { return r.last < value; });
  if (range == std::end(table) || rune < range->first) return rune;
  if ((rune - range->first) % range->stride != 0) return rune;
  return static_cast<char32_t>(static_cast<int32_t>(rune) + range->delta);
}

bool IsWhiteSpace(char32_t rune) {
  switch (rune) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.valid()) {
      AppendRune(out, map(r.rune));
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(text);
    if (!r.valid()) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

Rune DecodeRune(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1};
  size_t size;
  char32_t rune;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, rune = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, rune = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (n < size) return {kInvalid, 1};
  for (size_t i = 1; i < size; ++i) {
    if (!IsContinuation(s[i])) return {kInvalid, 1};
    rune = (rune << 6) | (s[i] & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kInvalid, 1};
  return {rune, size};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

char32_t SimpleLower(char32_t rune) { return MapCase(kLowerRanges, rune); }

char32_t SimpleUpper(char32_t rune) { return MapCase(kUpperRanges, rune); }

std::string ToLower(std::string_view text) { return MapRunes(text, SimpleLower); }

std::string ToUpper(std::string_view text) { return MapRunes(text, SimpleUpper); }

std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size();  // first byte that is not white space
  size_t end = 0;              // one past the last byte that is not white space
  for (size_t pos = 0; pos < text.size();) {
    Rune r = DecodeRune(text.substr(pos));
    if (!r.valid() || !IsWhiteSpace(r.rune)) {
      if (begin == text.size()) begin = pos;
      end = pos + r.size;
    }
    pos += r.size;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace toolkit::util
