#include "records/operate_iot_vendor.h"

#include <utility>

#include <cstdint>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;

// An empty id list and the unknown device kind (0) narrow nothing.
support::Result<orm::Query> BeforeListIotVendor(const rpc::Context&, const ListIotVendorReq& request,
                                                const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListIotVendorReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_ids() && filter.ids().uuids_size() > 0) {
    narrowed = std::move(narrowed).Where("id IN ?", IdList(filter.ids()));
  }
  if (filter.type() != 0) narrowed = std::move(narrowed).Where("type = ?", int64_t{filter.type()});
  return narrowed;
}
ORM_LIST_HOOK(ListIotVendorReq, BeforeListIotVendor);

}  // namespace manage_task_map
