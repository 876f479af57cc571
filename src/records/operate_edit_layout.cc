#include "records/operate_edit_layout.h"

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

// A filter must name the layouts: without ids, or with none in the list, it is refused.
support::Result<orm::Query> BeforeListEditLayout(const rpc::Context&, const ListEditLayoutReq& request,
                                                 const orm::Query& query) {
  if (!request.has_filter()) return query;
  return records::WhereIdsNamed(query, request.filter().ids());
}
ORM_LIST_HOOK(ListEditLayoutReq, BeforeListEditLayout);

}  // namespace manage_task_map
