#include "toolkit/query/field_selection.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "toolkit/util/unicode.h"

namespace toolkit::query {
namespace {

using FieldMap = google::protobuf::Map<std::string, api::Field>;

// The parts of a path, cut off its front one at a time, so that a walk that stops early has not
// looked at the rest.
class PathParts {
 public:
  PathParts(std::string_view path, std::string_view delimiter)
      : rest_(path), delimiter_(delimiter), done_(delimiter.empty() && path.empty()) {}

  // The next part, or nullopt after the last.
  std::optional<std::string_view> Next() {
    if (done_) return std::nullopt;
    size_t size = 0;
    size_t skip = 0;
    if (delimiter_.empty()) {
      size = skip = util::DecodeRune(rest_).size;
      done_ = size == rest_.size();
    } else {
      size = rest_.find(delimiter_);
      done_ = size == std::string_view::npos;
      skip = done_ ? rest_.size() : size + delimiter_.size();
    }
    const std::string_view part = rest_.substr(0, size);
    rest_.remove_prefix(skip);
    return part;
  }

 private:
  std::string_view rest_;
  std::string_view delimiter_;
  bool done_;
};

// The map holding the path's last part and the part itself, or {null, ""} when the walk stops
// early.
template <typename Map>
std::pair<Map*, std::string> Walk(Map& fields, std::string_view path, std::string_view delimiter) {
  if (path.empty()) return {nullptr, {}};
  PathParts parts(path, delimiter);
  std::string_view part = *parts.Next();  // a path that is not empty has a part
  Map* map = &fields;
  for (std::optional<std::string_view> next = parts.Next(); next; next = parts.Next()) {
    auto it = map->find(std::string(part));
    if (it == map->end()) return {nullptr, {}};
    if constexpr (std::is_const_v<Map>) {
      map = &it->second.subs();
    } else {
      map = it->second.mutable_subs();
    }
    part = *next;
  }
  std::string last(part);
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
  std::vector<std::string_view> parts;
  PathParts cut(path, delimiter);
  for (std::optional<std::string_view> part = cut.Next();
       part && parts.size() <= kMaxFieldSelectionDepth; part = cut.Next()) {
    parts.push_back(*part);
  }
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
