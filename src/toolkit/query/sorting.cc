#include "toolkit/query/sorting.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/descriptor.h>

namespace toolkit::query {

bool IsAsc(const api::SortCriteria& criteria) {
  return criteria.order() == api::SortCriteria::ASC;
}

bool IsDesc(const api::SortCriteria& criteria) {
  return criteria.order() == api::SortCriteria::DESC;
}

std::string GoString(const api::SortCriteria& criteria) {
  const google::protobuf::EnumValueDescriptor* order =
      api::SortCriteria::Order_descriptor()->FindValueByNumber(criteria.order());
  if (order == nullptr) return fmt::format("{} {}", criteria.tag(), criteria.order());
  return fmt::format("{} {}", criteria.tag(), order->name());
}

std::string GoString(const api::Sorting& sorting) {
  std::vector<std::string> texts;
  texts.reserve(sorting.criterias_size());
  for (const api::SortCriteria& criteria : sorting.criterias()) texts.push_back(GoString(criteria));
  return fmt::format("{}", fmt::join(texts, ", "));
}

}  // namespace toolkit::query
