#include "records/operate_iot_device.h"

#include <utility>

#include <cstdint>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;
using records::UuidEquals;

// An empty id list and the unknown device kind (0) narrow nothing.
support::Result<orm::Query> BeforeListIotDevice(const rpc::Context&, const ListIotDeviceReq& request,
                                                const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListIotDeviceReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids() && filter.ids().uuids_size() > 0) {
    narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  if (filter.type() != 0) narrowed = std::move(narrowed).Where("type = ?", int64_t{filter.type()});
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListIotDeviceReq, BeforeListIotDevice);

}  // namespace manage_task_map
