#include "records/operate_task_schedule.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::UuidEquals;

// A filter always narrows by schedule type: one that leaves it unset lists immediate schedules
// (type 0) only.
support::Result<orm::Query> BeforeListTaskSchedule(const rpc::Context&,
                                                   const ListTaskScheduleReq& request,
                                                   const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListTaskScheduleReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_taskid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("task_id", filter.taskid()));
  }
  if (filter.has_nextversion()) {
    narrowed = std::move(narrowed).Where(UuidEquals("next_version", filter.nextversion()));
  }
  if (filter.has_robotid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("robot_id", filter.robotid()));
  }
  if (filter.has_customerid()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customerid()));
  }
  return std::move(narrowed).Where("schedule_type = ?", int64_t{filter.scheduletype()});
}
ORM_LIST_HOOK(ListTaskScheduleReq, BeforeListTaskSchedule);

}  // namespace manage_task_map
