// Reading the small JSON forms of the toolkit's messages. Every failure is a plain error: the
// JSON reader's syntax error, or a text naming the value that has the wrong JSON type.

#ifndef SYSSERVD_TOOLKIT_UTIL_JSON_READER_H_
#define SYSSERVD_TOOLKIT_UTIL_JSON_READER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace toolkit::util {

// The members of a JSON object whose members are all texts.
support::Result<std::map<std::string, std::string>> ReadTextObject(std::string_view json);

// The members of a JSON object whose members are arrays of texts or null; null reads as an
// empty list. Texts keep their order within a member.
support::Result<std::map<std::string, std::vector<std::string>>> ReadTextListObject(
    std::string_view json);

// The text of `json` when it is exactly one JSON string, else nullopt.
std::optional<std::string> ReadJsonString(std::string_view json);

}  // namespace toolkit::util

#endif  // SYSSERVD_TOOLKIT_UTIL_JSON_READER_H_
