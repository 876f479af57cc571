// The list hooks of the records of "cloud/operate_daily_report.proto". Each narrows a list query on
// its record's table by the request's filter; neither of them fails.

#ifndef SYSSERVD_RECORDS_OPERATE_DAILY_REPORT_H_
#define SYSSERVD_RECORDS_OPERATE_DAILY_REPORT_H_

#include "cloud/operate_daily_report.orm.h"
#include "orm/query.h"
#include "rpc/context.h"
#include "support/status.h"

namespace manage_task_map {

support::Result<orm::Query> BeforeListDailyReport(const rpc::Context& ctx,
                                                  const ListDailyReportReq& request,
                                                  const orm::Query& query);
support::Result<orm::Query> BeforeListRobotDailyReport(const rpc::Context& ctx,
                                                       const ListRobotDailyReportReq& request,
                                                       const orm::Query& query);

}  // namespace manage_task_map

#endif  // SYSSERVD_RECORDS_OPERATE_DAILY_REPORT_H_
