// The text form of a search.

#ifndef SYSSERVD_TOOLKIT_QUERY_SEARCHING_H_
#define SYSSERVD_TOOLKIT_QUERY_SEARCHING_H_

#include <string>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

// The search text, unchanged.
inline std::string GoString(const api::Searching& searching) { return searching.query(); }

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_SEARCHING_H_
