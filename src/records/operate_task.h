// The list hooks of the records of "cloud/operate_task.proto". Each narrows a list query on its
// record's table by the request's filter; neither fails.

#ifndef SYSSERVD_RECORDS_OPERATE_TASK_H_
#define SYSSERVD_RECORDS_OPERATE_TASK_H_

#include "cloud/operate_task.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListTask(const rpc::Context& ctx, const ListTaskReq& request,
                                           const orm::Query& query);
support::Result<orm::Query> BeforeListSubTaskRelation(const rpc::Context& ctx,
                                                      const ListSubTaskRelationReq& request,
                                                      const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_TASK_H_
