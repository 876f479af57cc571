#include "records/operate_compartment.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

// `SoftDelete` plays no part here; only `EnsureDelete` keeps a compartment out of the list.
support::Result<orm::Query> BeforeListCompartmentData(const rpc::Context&,
                                                      const ListCompartmentDataReq& request,
                                                      const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListCompartmentDataReqFilter& filter = request.filter();
  support::Result<orm::Query> named = records::WhereIdsNamed(query, filter.ids());
  if (!named.ok()) return named;
  return std::move(*named).Where("ensure_delete = ?", false);
}
ORM_LIST_HOOK(ListCompartmentDataReq, BeforeListCompartmentData);

}  // namespace manage_task_map
