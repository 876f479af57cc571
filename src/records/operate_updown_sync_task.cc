#include "records/operate_updown_sync_task.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace updown_trans_task {

using records::IdList;

// Only the field the condition names is read; ids are bound as they stand, whatever their length.
// A condition number without a name lists everything.
support::Result<orm::Query> BeforeListUpDownSyncTask(const rpc::Context&,
                                                     const ListUpDownSyncTaskReq& request,
                                                     const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListUpDownSyncTaskReqFilter& filter = request.filter();
  switch (filter.condition()) {
    case LIST_UP_DOWN_SYNC_BY_IDS:
      return records::WhereIdsNamed(query, filter.ids());
    case LIST_UP_DOWN_SYNC_BY_RESOURCE_IDS: {
      // "resource ids" for an absent list, "resource_ids" for an empty one: the two texts differ
      // on purpose. They are the system's own words and stay as they are.
      if (!filter.has_resource_ids()) return support::Status::Error("resource ids is empty");
      orm::ByteList ids = IdList(filter.resource_ids());
      if (ids.empty()) return support::Status::Error("resource_ids is empty");
      return query.Where("resource_id IN ?", std::move(ids));
    }
    case LIST_UP_DOWN_SYNC_BY_RELATED_CHASSIS_ID:
      if (!filter.has_related_chassis_map_id()) {
        return support::Status::Error("related chassis map id is empty");
      }
      return query.Where("related_chassis_map_id = ?", orm::Bytes{filter.related_chassis_map_id().uuid()});
    case LIST_UP_DOWN_SYNC_BY_RELATED_CONTROLLER_ID:
      if (!filter.has_related_controller_id()) {
        return support::Status::Error("related controller id is empty");
      }
      return query.Where("related_controller_id = ?", orm::Bytes{filter.related_controller_id().uuid()});
    default:
      return query;
  }
}
ORM_LIST_HOOK(ListUpDownSyncTaskReq, BeforeListUpDownSyncTask);

}  // namespace updown_trans_task
