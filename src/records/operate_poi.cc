#include "records/operate_poi.h"

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

// A filter must name the points: without ids, or with none in the list, it is refused.
support::Result<orm::Query> BeforeListPoi(const rpc::Context&, const ListPoiReq& request,
                                          const orm::Query& query) {
  if (!request.has_filter()) return query;
  return records::WhereIdsNamed(query, request.filter().ids());
}
ORM_LIST_HOOK(ListPoiReq, BeforeListPoi);

}  // namespace manage_task_map
