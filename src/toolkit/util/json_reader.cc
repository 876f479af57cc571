#include "toolkit/util/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace toolkit::util {
namespace {

using nlohmann::json;

support::Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return support::Status::Error(e.what());
  }
}

support::Status WrongType(const json& value, std::string_view wanted) {
  return support::Status::Error(
      fmt::format("json: cannot unmarshal {} into {}", value.type_name(), wanted));
}

}  // namespace

support::Result<std::map<std::string, std::string>> ReadTextObject(std::string_view text) {
  support::Result<json> parsed = Parse(text);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return WrongType(*parsed, "an object of texts");
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return WrongType(value, fmt::format("the text member \"{}\"", key));
    members[key] = value.get<std::string>();
  }
  return members;
}

support::Result<std::map<std::string, std::vector<std::string>>> ReadTextListObject(
    std::string_view text) {
  support::Result<json> parsed = Parse(text);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return WrongType(*parsed, "an object of text arrays");
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [key, value] : parsed->items()) {
    std::vector<std::string>& texts = members[key];
    if (value.is_null()) continue;
    if (!value.is_array()) return WrongType(value, fmt::format("the array member \"{}\"", key));
    for (const json& element : value) {
      if (!element.is_string()) {
        return WrongType(element, fmt::format("a text of the member \"{}\"", key));
      }
      texts.push_back(element.get<std::string>());
    }
  }
  return members;
}

std::optional<std::string> ReadJsonString(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

}  // namespace toolkit::util
