// The list hook of the task schedule record of "cloud/operate_task_schedule.proto". It narrows a
// list query on the record's table by the request's filter and never fails.

#ifndef SYSSERVD_RECORDS_OPERATE_TASK_SCHEDULE_H_
#define SYSSERVD_RECORDS_OPERATE_TASK_SCHEDULE_H_

#include "cloud/operate_task_schedule.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListTaskSchedule(const rpc::Context& ctx,
                                                   const ListTaskScheduleReq& request,
                                                   const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_TASK_SCHEDULE_H_
