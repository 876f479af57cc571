// The list hooks of the records of "cloud/operate_seg.proto". Each narrows a list query on its
// record's table by the request's filter; the segment list refuses a filter without ids.

#ifndef SYSSERVD_RECORDS_OPERATE_SEG_H_
#define SYSSERVD_RECORDS_OPERATE_SEG_H_

#include "cloud/operate_seg.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListSeg(const rpc::Context& ctx, const ListSegReq& request,
                                          const orm::Query& query);
support::Result<orm::Query> BeforeListSegPoiRelation(const rpc::Context& ctx,
                                                     const ListSegPoiRelationReq& request,
                                                     const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_SEG_H_
