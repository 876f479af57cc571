#include "toolkit/query/field_selection.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "toolkit/util/unicode.h"

namespace toolkit::query {
namespace {

using FieldMap = google::protobuf::Map<std::string, api::Field>;

// The parts of `path`, or its first `limit` parts when it has more.
std::vector<std::string_view> SplitPath(std::string_view path, std::string_view delimiter,
                                        size_t limit = std::numeric_limits<size_t>::max()) {
  std::vector<std::string_view> parts;
  if (delimiter.empty()) {
    while (!path.empty() && parts.size() < limit) {
      const size_t size = util::DecodeRune(path).size;
      parts.push_back(path.substr(0, size));
      path.remove_prefix(size);
    }
    return parts;
  }
  while (parts.size() < limit) {
    const size_t at = path.find(delimiter);
    parts.push_back(path.substr(0, at));
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + delimiter.size());
  }
  return parts;
}

// The map holding the path's last part and the part itself, or {null, ""} when the walk stops
// early.
template <typename Map>
std::pair<Map*, std::string> Walk(Map& fields, std::string_view path, std::string_view delimiter) {
  if (path.empty()) return {nullptr, {}};
  const std::vector<std::string_view> parts = SplitPath(path, delimiter);
  Map* map = &fields;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = map->find(std::string(parts[i]));
    if (it == map->end()) return {nullptr, {}};
    if constexpr (std::is_const_v<Map>) {
      map = &it->second.subs();
    } else {
      map = it->second.mutable_subs();
    }
  }
  std::string last(parts.back());
  if (map->find(last) == map->end()) return {nullptr, {}};
  return {map, std::move(last)};
}

void Collect(const api::Field& field, const std::string& prefix, std::vector<std::string>& out) {
  if (field.subs().empty()) {
    out.push_back(prefix + field.name());
    return;
  }
  const std::string nested = prefix + field.name() + ".";
  for (const auto& [key, sub] : field.subs()) Collect(sub, nested, out);
}

}  // namespace

support::Status Add(api::FieldSelection& selection, std::string_view path,
                    std::string_view delimiter) {
  if (path.empty()) return support::Status();
  // One part more than may be added is enough to refuse the path, however long it is.
  const std::vector<std::string_view> parts =
      SplitPath(path, delimiter, kMaxFieldSelectionDepth + 1);
  if (parts.size() > kMaxFieldSelectionDepth) {
    return support::Status(support::Code::kInvalidArgument,
                           fmt::format("field path has more than {} parts", kMaxFieldSelectionDepth));
  }
  FieldMap* map = selection.mutable_fields();
  for (std::string_view part : parts) {
    const std::string key(part);
    auto [it, added] = map->try_emplace(key);
    if (added) it->second.set_name(key);
    map = it->second.mutable_subs();
  }
  return support::Status();
}

bool Delete(api::FieldSelection& selection, std::string_view path, std::string_view delimiter) {
  auto [map, last] = Walk(*selection.mutable_fields(), path, delimiter);
  if (map == nullptr) return false;
  map->erase(last);
  return true;
}

api::Field* Get(api::FieldSelection& selection, std::string_view path,
                std::string_view delimiter) {
  auto [map, last] = Walk(*selection.mutable_fields(), path, delimiter);
  return map == nullptr ? nullptr : &map->at(last);
}

const api::Field* Get(const api::FieldSelection& selection, std::string_view path,
                      std::string_view delimiter) {
  auto [map, last] = Walk(selection.fields(), path, delimiter);
  return map == nullptr ? nullptr : &map->at(last);
}

std::vector<std::string> AllFieldStrings(const api::FieldSelection& selection) {
  std::vector<std::string> paths;
  for (const auto& [key, field] : selection.fields()) Collect(field, "", paths);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string GoString(const api::FieldSelection& selection) {
  return fmt::format("{}", fmt::join(AllFieldStrings(selection), ","));
}

}  // namespace toolkit::query
