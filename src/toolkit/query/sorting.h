// Reading sort criteria and their text forms.

#ifndef SYSSERVD_TOOLKIT_QUERY_SORTING_H_
#define SYSSERVD_TOOLKIT_QUERY_SORTING_H_

#include <string>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

bool IsAsc(const api::SortCriteria& criteria);
bool IsDesc(const api::SortCriteria& criteria);

// "<tag> <order>", such as "name DESC"; an order without a name is written as its number.
std::string GoString(const api::SortCriteria& criteria);

// The criteria's texts in list order, joined by ", ".
std::string GoString(const api::Sorting& sorting);

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_SORTING_H_
