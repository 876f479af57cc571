// The list hooks of the records of "cloud/operate_zone.proto". Each narrows a list query on its
// record's table by the request's filter; neither fails. Zone verifications have no hook.

#ifndef SYSSERVD_RECORDS_OPERATE_ZONE_H_
#define SYSSERVD_RECORDS_OPERATE_ZONE_H_

#include "cloud/operate_zone.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListZoneInfo(const rpc::Context& ctx, const ListZoneInfoReq& request,
                                               const orm::Query& query);
support::Result<orm::Query> BeforeListZoneData(const rpc::Context& ctx, const ListZoneDataReq& request,
                                               const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_ZONE_H_
