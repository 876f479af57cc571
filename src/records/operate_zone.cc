#include "records/operate_zone.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;
using records::UuidEquals;

// Any filter chooses between live and deleted zones; an id list narrows only when it holds ids.
support::Result<orm::Query> BeforeListZoneInfo(const rpc::Context&, const ListZoneInfoReq& request,
                                               const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListZoneInfoReqFilter& filter = request.filter();
  orm::Query narrowed = query.Where(filter.isdeleted() ? "NOT (deleted_at IS NULL)" : "deleted_at IS NULL");
  if (filter.has_ids() && filter.ids().uuids_size() > 0) {
    narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListZoneInfoReq, BeforeListZoneInfo);

// Zone data has no deletion time. An id list narrows only when it holds ids.
support::Result<orm::Query> BeforeListZoneData(const rpc::Context&, const ListZoneDataReq& request,
                                               const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListZoneDataReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  if (filter.has_zonenativeid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("zone_native_id", filter.zonenativeid()));
  }
  if (filter.has_ids() && filter.ids().uuids_size() > 0) {
    narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListZoneDataReq, BeforeListZoneData);

}  // namespace manage_task_map
