#include "records/operate_task.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::UuidEquals;

// The customer is tested before the next version, although the filter declares it second.
support::Result<orm::Query> BeforeListTask(const rpc::Context&, const ListTaskReq& request,
                                           const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListTaskReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListTaskReq, BeforeListTask);

// With a filter, deleted relations are listed only when asked for and live ones only otherwise;
// without one, both are.
support::Result<orm::Query> BeforeListSubTaskRelation(const rpc::Context&,
                                                      const ListSubTaskRelationReq& request,
                                                      const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListSubTaskRelationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_task_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("task_id", filter.task_id()));
  }
  if (filter.has_sub_task_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("sub_task_id", filter.sub_task_id()));
  }
  return std::move(narrowed).Where(filter.isdeleted() ? "NOT (deleted_at IS NULL)"
                                                      : "deleted_at IS NULL");
}
ORM_LIST_HOOK(ListSubTaskRelationReq, BeforeListSubTaskRelation);

}  // namespace manage_task_map
