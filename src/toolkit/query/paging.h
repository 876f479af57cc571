// The paging conventions of list calls. A list response marks its last page by the page token
// "null" or by the offset 2^30 in its PageInfo; peers rely on both markers.
//
// An absent Pagination or PageInfo reads as its default instance (empty token, zero numbers),
// which these functions handle like any other.

#ifndef SYSSERVD_TOOLKIT_QUERY_PAGING_H_
#define SYSSERVD_TOOLKIT_QUERY_PAGING_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

inline constexpr std::string_view kLastPageToken = "null";
inline constexpr int32_t kLastPageOffset = 1 << 30;
inline constexpr int32_t kDefaultPageSize = 1000;

// True when the token is exactly "null" or the offset is 0.
bool FirstPage(const api::Pagination& paging);

// The page size to use: `limit` when it is not 0 (negative values included), else
// `default_size` when given and greater than 0, else kDefaultPageSize.
int32_t DefaultLimit(const api::Pagination& paging,
                     std::optional<int32_t> default_size = std::nullopt);

void SetLastToken(api::PageInfo& info);   // sets the token "null"
void SetLastOffset(api::PageInfo& info);  // sets the offset 2^30

// True when no page follows: the offset is 2^30 or the token is exactly "null".
bool NoMore(const api::PageInfo& info);

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_PAGING_H_
