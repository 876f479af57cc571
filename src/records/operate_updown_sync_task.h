// The list hook of the up/down sync task record of "cloud/operate_updown_sync_task.proto". It
// narrows a list query by the one filter field that the filter's condition selects, and refuses a
// filter whose selected field is missing or empty.

#ifndef SYSSERVD_RECORDS_OPERATE_UPDOWN_SYNC_TASK_H_
#define SYSSERVD_RECORDS_OPERATE_UPDOWN_SYNC_TASK_H_

#include "cloud/operate_updown_sync_task.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace updown_trans_task {

support::Result<orm::Query> BeforeListUpDownSyncTask(const rpc::Context& ctx,
                                                     const ListUpDownSyncTaskReq& request,
                                                     const orm::Query& query);

}  // namespace updown_trans_task

#endif  // SYSSERVD_RECORDS_OPERATE_UPDOWN_SYNC_TASK_H_
