// Writing JSON texts the way the platform's peers expect them: <, > and & are escaped as
// \u003c, \u003e and \u0026 (so a JSON text can sit inside HTML), U+2028 and U+2029 are escaped,
// and bytes that are not well-formed UTF-8 become U+FFFD, so the output is always valid JSON.

#ifndef SYSSERVD_TOOLKIT_UTIL_JSON_TEXT_H_
#define SYSSERVD_TOOLKIT_UTIL_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace toolkit::util {

// Appends `text` as a JSON string, double quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// `text` as a JSON string, double quotes included.
std::string JsonString(std::string_view text);

}  // namespace toolkit::util

#endif  // SYSSERVD_TOOLKIT_UTIL_JSON_TEXT_H_
