#include "toolkit/rpc/errfields.h"

#include <algorithm>
#include <vector>

#include "toolkit/util/json_reader.h"
#include "toolkit/util/json_text.h"

namespace toolkit::errfields {

void AddField(rpc::FieldInfo& info, std::string_view name, std::string_view message) {
  (*info.mutable_fields())[std::string(name)].add_values(std::string(message));
}

std::string MarshalJSON(const rpc::FieldInfo& info) {
  std::vector<const std::string*> names;
  names.reserve(info.fields_size());
  for (const auto& [name, list] : info.fields()) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });

  std::string out = "{";
  for (const std::string* name : names) {
    if (out.size() > 1) out += ',';
    util::AppendJsonString(out, *name);
    out += ":[";
    const rpc::StringListValue& list = info.fields().at(*name);
    for (int i = 0; i < list.values_size(); ++i) {
      if (i > 0) out += ',';
      util::AppendJsonString(out, list.values(i));
    }
    out += ']';
  }
  out += '}';
  return out;
}

support::Status UnmarshalJSON(std::string_view json, rpc::FieldInfo& info) {
  auto members = util::ReadTextListObject(json);
  if (!members.ok()) return members.status();
  for (const auto& [name, messages] : *members) {
    for (const std::string& message : messages) AddField(info, name, message);
  }
  return support::Status();
}

}  // namespace toolkit::errfields
