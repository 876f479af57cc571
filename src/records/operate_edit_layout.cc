#include "records/operate_edit_layout.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;

// A filter must name the layouts: without ids, or with none in the list, it is refused.
support::Result<orm::Query> BeforeListEditLayout(const rpc::Context&, const ListEditLayoutReq& request,
                                                 const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListEditLayoutReqFilter& filter = request.filter();
  if (!filter.has_ids()) return support::Status::Error("ids is empty");
  orm::ByteList ids = IdList(filter.ids());
  if (ids.empty()) return support::Status::Error("ids is empty");
  return query.Where("id IN ?", std::move(ids));
}
ORM_LIST_HOOK(ListEditLayoutReq, BeforeListEditLayout);

}  // namespace manage_task_map
