// The list hook of the sub-task record of "cloud/operate_sub_task.proto". It narrows a list query
// on the record's table by the request's filter and never fails.

#ifndef SYSSERVD_RECORDS_OPERATE_SUB_TASK_H_
#define SYSSERVD_RECORDS_OPERATE_SUB_TASK_H_

#include "cloud/operate_sub_task.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListSubTask(const rpc::Context& ctx, const ListSubTaskReq& request,
                                              const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_SUB_TASK_H_
