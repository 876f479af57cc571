#include "records/operate_seg.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::UuidEquals;

// A filter must name the segments: without ids, or with none in the list, it is refused.
// Segments are listed whatever their deletion time.
support::Result<orm::Query> BeforeListSeg(const rpc::Context&, const ListSegReq& request,
                                          const orm::Query& query) {
  if (!request.has_filter()) return query;
  return records::WhereIdsNamed(query, request.filter().ids());
}
ORM_LIST_HOOK(ListSegReq, BeforeListSeg);

// Any filter chooses between live and deleted links, as its last condition.
support::Result<orm::Query> BeforeListSegPoiRelation(const rpc::Context&,
                                                     const ListSegPoiRelationReq& request,
                                                     const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListSegPoiRelationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_poiid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("poi_id", filter.poiid()));
  }
  if (filter.has_segid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("seg_id", filter.segid()));
  }
  return std::move(narrowed).Where(filter.isdeleted() ? "NOT (deleted_at IS NULL)"
                                                      : "deleted_at IS NULL");
}
ORM_LIST_HOOK(ListSegPoiRelationReq, BeforeListSegPoiRelation);

}  // namespace manage_task_map
