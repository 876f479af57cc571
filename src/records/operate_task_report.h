// The list hooks of the records of "cloud/operate_task_report.proto". Each narrows a list query on
// its record's table by the request's filter; none of them fails.

#ifndef SYSSERVD_RECORDS_OPERATE_TASK_REPORT_H_
#define SYSSERVD_RECORDS_OPERATE_TASK_REPORT_H_

#include "cloud/operate_task_report.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListTaskReport(const rpc::Context& ctx,
                                                 const ListTaskReportReq& request,
                                                 const orm::Query& query);
support::Result<orm::Query> BeforeListSubTaskReport(const rpc::Context& ctx,
                                                    const ListSubTaskReportReq& request,
                                                    const orm::Query& query);
support::Result<orm::Query> BeforeListSubTaskTrace(const rpc::Context& ctx,
                                                   const ListSubTaskTraceReq& request,
                                                   const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_TASK_REPORT_H_
