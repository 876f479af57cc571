#include "records/hook_cases.h"

#include "orm/value.h"

namespace records::testing {
namespace {

std::vector<std::vector<HookCase> (*)()>& makers() {
  static auto* list = new std::vector<std::vector<HookCase> (*)()>;
  return *list;
}

}  // namespace

bool RegisterHookCases(std::vector<HookCase> (*make)()) {
  makers().push_back(make);
  return true;
}

std::vector<HookCase> AllHookCases() {
  std::vector<HookCase> all;
  for (auto make : makers()) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}

std::string IdBytes(int n) { return std::string(16, static_cast<char>(n)); }

utils::UUID Id(int n) {
  utils::UUID id;
  id.set_uuid(IdBytes(n));
  return id;
}

utils::UUIDs Ids(std::initializer_list<int> ns) {
  utils::UUIDs ids;
  for (int n : ns) *ids.add_uuids() = Id(n);
  return ids;
}

orm::ByteList IdArg(std::initializer_list<int> ns) {
  orm::ByteList list;
  for (int n : ns) list.push_back(IdBytes(n));
  return list;
}

std::string IdEquals(const std::string& column, int n) {
  return column + " = " + orm::HexLiteral(IdBytes(n));
}

}  // namespace records::testing
