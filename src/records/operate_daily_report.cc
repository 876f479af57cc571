#include "records/operate_daily_report.h"

#include <utility>

#include "orm/catalogue.h"
#include "orm/value.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::UuidEquals;

// The time window needs both of its ends: a lone start or finish narrows nothing. Both ends are
// exclusive and both bound the report's start, not its finish.
support::Result<orm::Query> BeforeListDailyReport(const rpc::Context&,
                                                  const ListDailyReportReq& request,
                                                  const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListDailyReportReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_customer_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customer_id()));
  }
  if (filter.has_start_time() && filter.has_finish_time()) {
    narrowed = std::move(narrowed).Where("start_time > ? AND start_time < ?",
                                         orm::TimeOf(filter.start_time()),
                                         orm::TimeOf(filter.finish_time()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListDailyReportReq, BeforeListDailyReport);

// The daily report's condition comes first, although the filter declares the robot first.
support::Result<orm::Query> BeforeListRobotDailyReport(const rpc::Context&,
                                                       const ListRobotDailyReportReq& request,
                                                       const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListRobotDailyReportReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_daily_report_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("daily_report_id", filter.daily_report_id()));
  }
  if (filter.has_robot_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("robot_id", filter.robot_id()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListRobotDailyReportReq, BeforeListRobotDailyReport);

}  // namespace manage_task_map
