// The list hook of the compartment records of "cloud/operate_compartment.proto". It narrows a list
// query on "compartment_data" to the requested ids and leaves out compartments marked for removal
// (`EnsureDelete`); a filter without ids is refused. Track records have no list hook.

#ifndef SYSSERVD_RECORDS_OPERATE_COMPARTMENT_H_
#define SYSSERVD_RECORDS_OPERATE_COMPARTMENT_H_

#include "cloud/operate_compartment.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListCompartmentData(const rpc::Context& ctx,
                                                      const ListCompartmentDataReq& request,
                                                      const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_COMPARTMENT_H_
