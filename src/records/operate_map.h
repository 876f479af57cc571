// The list hooks of the records of "cloud/operate_map.proto". Each narrows a list query on its
// record's table by the request's filter; neither fails.

#ifndef SYSSERVD_RECORDS_OPERATE_MAP_H_
#define SYSSERVD_RECORDS_OPERATE_MAP_H_

#include "cloud/operate_map.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListMap(const rpc::Context& ctx, const ListMapReq& request,
                                          const orm::Query& query);
support::Result<orm::Query> BeforeListMapZoneRelation(const rpc::Context& ctx,
                                                      const ListMapZoneRelationReq& request,
                                                      const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_MAP_H_
