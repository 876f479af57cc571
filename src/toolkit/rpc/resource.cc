#include "toolkit/rpc/resource.h"

#include <optional>

#include "toolkit/util/json_reader.h"
#include "toolkit/util/json_text.h"
#include "toolkit/util/unicode.h"

namespace toolkit::resource {
namespace {

constexpr std::string_view kEmptyJsonText = "null";

std::string_view TrimAll(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string BuildString(std::string_view application_name, std::string_view resource_type,
                        std::string_view resource_id) {
  std::string out;
  for (std::string_view part : {application_name, resource_type, resource_id}) {
    part = util::TrimSpace(part);
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Parts ParseString(std::string_view text) {
  text = TrimAll(text, '/');
  const size_t first = text.find('/');
  if (first == std::string_view::npos) return {"", "", std::string(text)};
  const std::string_view head(text.substr(0, first));
  const std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find('/');
  if (second == std::string_view::npos) return {"", std::string(head), std::string(rest)};
  return {std::string(head), std::string(rest.substr(0, second)),
          std::string(rest.substr(second + 1))};
}

std::string MarshalText(const rpc::Identifier& id) {
  return BuildString(id.application_name(), id.resource_type(), id.resource_id());
}

std::string MarshalJSON(const rpc::Identifier& id) {
  const std::string text = MarshalText(id);
  return util::JsonString(text.empty() ? kEmptyJsonText : std::string_view(text));
}

void UnmarshalJSON(std::string_view json, rpc::Identifier& id) {
  std::optional<std::string> decoded = util::ReadJsonString(json);
  std::string text = decoded ? std::move(*decoded) : std::string(TrimAll(json, '"'));
  if (text == kEmptyJsonText) text.clear();
  Parts parts = ParseString(text);
  id.set_application_name(std::move(parts.application_name));
  id.set_resource_type(std::move(parts.resource_type));
  id.set_resource_id(std::move(parts.resource_id));
}

}  // namespace toolkit::resource
