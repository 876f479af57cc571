#include "toolkit/query/paging.h"

namespace toolkit::query {

bool FirstPage(const api::Pagination& paging) {
  return paging.page_token() == kLastPageToken || paging.offset() == 0;
}

int32_t DefaultLimit(const api::Pagination& paging, std::optional<int32_t> default_size) {
  if (paging.limit() != 0) return paging.limit();
  if (default_size && *default_size > 0) return *default_size;
  return kDefaultPageSize;
}

void SetLastToken(api::PageInfo& info) { info.set_page_token(std::string(kLastPageToken)); }

void SetLastOffset(api::PageInfo& info) { info.set_offset(kLastPageOffset); }

bool NoMore(const api::PageInfo& info) {
  return info.offset() == kLastPageOffset || info.page_token() == kLastPageToken;
}

}  // namespace toolkit::query
