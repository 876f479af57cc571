// Small text helpers shared by every module.

#ifndef SYSSERVD_SUPPORT_TEXT_H_
#define SYSSERVD_SUPPORT_TEXT_H_

#include <algorithm>
#include <string_view>

namespace support {

// Whether `a` and `b` are equal when ASCII letters are compared without their case; other bytes
// compare as they are.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace support

#endif  // SYSSERVD_SUPPORT_TEXT_H_
