#include "records/operate_task_report.h"

#include <utility>

#include "orm/catalogue.h"
#include "records/list_filters.h"

namespace manage_task_map {

using records::IdList;
using records::UuidEquals;

// The time window applies to the start time alone, bounds excluded, and only when both bounds are
// given. An empty device list narrows nothing. Deleted reports are listed like the others.
support::Result<orm::Query> BeforeListTaskReport(const rpc::Context&,
                                                 const ListTaskReportReq& request,
                                                 const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListTaskReportReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_customer_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("customer_id", filter.customer_id()));
  }
  if (filter.has_task_schedule_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("task_schedule_id", filter.task_schedule_id()));
  }
  if (filter.has_start_time() && filter.has_finish_time()) {
    narrowed = std::move(narrowed).Where("start_time > ? AND start_time < ?",
                                         orm::TimeOf(filter.start_time()),
                                         orm::TimeOf(filter.finish_time()));
  }
  if (filter.has_device_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("device_id", filter.device_id()));
  }
  if (filter.has_device_ids()) {
    orm::ByteList devices = IdList(filter.device_ids());
    if (!devices.empty()) {
      narrowed = std::move(narrowed).Where("device_id IN ?", std::move(devices));
    }
  }
  return narrowed;
}
ORM_LIST_HOOK(ListTaskReportReq, BeforeListTaskReport);

support::Result<orm::Query> BeforeListSubTaskReport(const rpc::Context&,
                                                    const ListSubTaskReportReq& request,
                                                    const orm::Query& query) {
  if (!request.has_filter()) return query;
  const ListSubTaskReportReqFilter& filter = request.filter();
  orm::Query narrowed = query;
  if (filter.has_task_report_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("task_report_id", filter.task_report_id()));
  }
  if (filter.has_sub_task_id()) {
    narrowed = std::move(narrowed).Where(UuidEquals("sub_task_id", filter.sub_task_id()));
  }
  return narrowed;
}
ORM_LIST_HOOK(ListSubTaskReportReq, BeforeListSubTaskReport);

// The filter's `timestamp` narrows nothing.
support::Result<orm::Query> BeforeListSubTaskTrace(const rpc::Context&,
                                                   const ListSubTaskTraceReq& request,
                                                   const orm::Query& query) {
  if (!request.has_filter() || !request.filter().has_sub_task_report_id()) return query;
  return query.Where(UuidEquals("sub_task_report_id", request.filter().sub_task_report_id()));
}
ORM_LIST_HOOK(ListSubTaskTraceReq, BeforeListSubTaskTrace);

}  // namespace manage_task_map
