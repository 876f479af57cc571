#include "records/operate_poi.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;

// A filter must name the points: without ids, or with none in the list, it is refused.
support::Result<orm::Query> BeforeListPoi(const rpc::Context&, const ListPoiReq& request,
                                          const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListPoiReqFilter& filter = request.filter();
  if (!filter.has_ids()) return support::Status::Error("ids is empty");
  orm::ByteList ids = IdList(filter.ids());
  if (ids.empty()) return support::Status::Error("ids is empty");
  return query.Where("id IN ?", std::move(ids));
}
ORM_LIST_HOOK(ListPoiReq, BeforeListPoi);

}  // namespace manage_task_map
