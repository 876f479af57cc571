#include "records/operate_map.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::UuidEquals;

// Maps have no deletion time.
support::Result<orm::Query> BeforeListMap(const rpc::Context&, const ListMapReq& request,
                                          const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListMapReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListMapReq, BeforeListMap);

// Any filter chooses between live and deleted links, as its last condition.
support::Result<orm::Query> BeforeListMapZoneRelation(const rpc::Context&,
                                                      const ListMapZoneRelationReq& request,
                                                      const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListMapZoneRelationReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_mapid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("map_id", filter.mapid()));
  }
  if (filter.has_zoneid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("zone_id", filter.zoneid()));
  }
  return std::move(narrowed).Where(filter.isdeleted() ? "NOT (deleted_at IS NULL)"
                                                      : "deleted_at IS NULL");
}
ORM_LIST_HOOK(ListMapZoneRelationReq, BeforeListMapZoneRelation);

}  // namespace manage_task_map
