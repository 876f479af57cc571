#include "toolkit/query/field_selection.h"

#include <algorithm>
#include <type_traits>

#include <absl/strings/str_split.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "toolkit/util/unicode.h"

namespace toolkit::query {
namespace {

using FieldMap = google::protobuf::Map<std::string, api::Field>;

// This build of absl has a string_view of its own.
absl::string_view ToAbsl(std::string_view text) { return {text.data(), text.size()}; }
std::string_view ToStd(absl::string_view text) { return {text.data(), text.size()}; }

// Where absl::StrSplit cuts a path: at each occurrence of the delimiter, or after each UTF-8
// character when the delimiter is empty (a byte that begins no well-formed character is a part of
// its own).
class PathDelimiter {
 public:
  explicit PathDelimiter(std::string_view delimiter)
      : characters_(delimiter.empty()), by_string_(ToAbsl(delimiter)) {}

  // The delimiter found first at or after `pos`; one at the end of `text` ends the last part.
  absl::string_view Find(absl::string_view text, size_t pos) const {
    if (!characters_) return by_string_.Find(text, pos);
    const std::string_view rest(text.data() + pos, text.size() - pos);
    const size_t end = rest.empty() ? text.size() : pos + util::DecodeRune(rest).size;
    return absl::string_view(text.data() + end, 0);
  }

 private:
  bool characters_;            // cut after each character
  absl::ByString by_string_;  // else cut at the delimiter
};

// The parts of a path that is not empty, cut as they are read, so that a walk that stops early
// has not looked at the rest.
auto PathParts(std::string_view path, std::string_view delimiter) {
  return absl::StrSplit(ToAbsl(path), PathDelimiter(delimiter));
}

// The map holding the path's last part and the part itself, or {null, ""} when the walk stops
// early.
template <typename Map>
std::pair<Map*, std::string> Walk(Map& fields, std::string_view path, std::string_view delimiter) {
  if (path.empty()) return {nullptr, {}};
  auto parts = PathParts(path, delimiter);
  auto next = parts.begin();
  std::string_view part = ToStd(*next);  // a path that is not empty has a part
  Map* map = &fields;
  for (++next; next != parts.end(); ++next) {
    auto it = map->find(std::string(part));
    if (it == map->end()) return {nullptr, {}};
    if constexpr (std::is_const_v<Map>) {
      map = &it->second.subs();
    } else {
      map = it->second.mutable_subs();
    }
    part = ToStd(*next);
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
  for (absl::string_view part : PathParts(path, delimiter)) {
    if (parts.size() > kMaxFieldSelectionDepth) break;
    parts.push_back(ToStd(part));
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
