#include "records/operate_sub_task.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;
using records::UuidEquals;

// The filter's `type` narrows nothing. An id list that is present but empty matches no row.
support::Result<orm::Query> BeforeListSubTask(const rpc::Context&, const ListSubTaskReq& request,
                                              const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListSubTaskReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids()) narrowed = std::move(narrowed).Where("id in (?)", IdList(filter.ids()));
  if (filter.has_zoneid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("zone_id", filter.zoneid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListSubTaskReq, BeforeListSubTask);

}  // namespace manage_task_map
