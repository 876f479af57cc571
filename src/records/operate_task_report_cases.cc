// Hook cases of "cloud/operate_task_report.proto" (see hook_cases.h).

#include "cloud/operate_task_report.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

constexpr int64_t kT0 = 1700000000;

google::protobuf::Timestamp At(int64_t seconds) {
  google::protobuf::Timestamp at;
  at.set_seconds(seconds);
  return at;
}

// Reports by start time around the window (kT0 + 100, kT0 + 200): on the lower bound, inside, on
// the upper bound, outside, and none at all. The report inside finishes long after the window,
// which the window does not look at; report 5 is deleted, which no condition looks at.
std::vector<MessagePtr> Reports() {
  std::vector<MessagePtr> rows;
  const struct {
    int id, customer, schedule, device;
    int64_t start;  // 0: no start time
    bool deleted;
  } reports[] = {
      {1, 7, 4, 2, kT0 + 100, false}, {2, 7, 4, 2, kT0 + 150, false}, {3, 7, 4, 3, kT0 + 200, false},
      {4, 8, 4, 2, kT0 + 300, false}, {5, 7, 5, 3, kT0 + 150, true},  {6, 7, 4, 2, 0, false},
  };
  for (const auto& r : reports) {
    TaskReport report;
    *report.mutable_id() = Id(r.id);
    *report.mutable_customer_id() = Id(r.customer);
    *report.mutable_task_schedule_id() = Id(r.schedule);
    *report.mutable_device_id() = Id(r.device);
    if (r.start != 0) *report.mutable_start_time() = At(r.start);
    *report.mutable_finish_time() = At(kT0 + 1000);
    if (r.deleted) *report.mutable_deleted_at() = At(kT0 + 2000);
    rows.push_back(Share(report));
  }
  return rows;
}

std::vector<HookCase> TaskReportCases() {
  auto request = [](auto fill) { return WithFilter<ListTaskReportReq>(fill); };
  auto window = [](int64_t from, int64_t to) {
    return orm::Term{"start_time > ? AND start_time < ?", {orm::Time{from, 0}, orm::Time{to, 0}}};
  };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5};
  return {
      {"task report: no filter lists deleted reports too", Share(ListTaskReportReq()), {}, "",
       Reports(), all},
      {"task report: a start alone adds no window",
       request([](auto& f) { *f.mutable_start_time() = At(kT0 + 100); }), {}, "", Reports(), all},
      {"task report: a finish alone adds no window",
       request([](auto& f) { *f.mutable_finish_time() = At(kT0 + 200); }), {}, "", Reports(), all},
      {"task report: the window excludes both bounds and reads the start time only",
       request([](auto& f) {
         *f.mutable_finish_time() = At(kT0 + 200);
         *f.mutable_start_time() = At(kT0 + 100);
       }),
       {window(kT0 + 100, kT0 + 200)}, "", Reports(), {1, 4}},
      {"task report: a window that ends before it starts selects nothing",
       request([](auto& f) {
         *f.mutable_start_time() = At(kT0 + 300);
         *f.mutable_finish_time() = At(kT0);
       }),
       {window(kT0 + 300, kT0)}, "", Reports(), {}},
      {"task report: every condition, in order",
       request([](auto& f) {
         *f.mutable_device_ids() = Ids({2, 3});
         *f.mutable_device_id() = Id(2);
         *f.mutable_finish_time() = At(kT0 + 200);
         *f.mutable_start_time() = At(kT0 + 100);
         *f.mutable_task_schedule_id() = Id(4);
         *f.mutable_customer_id() = Id(7);
       }),
       {{IdEquals("customer_id", 7), {}},
        {IdEquals("task_schedule_id", 4), {}},
        window(kT0 + 100, kT0 + 200),
        {IdEquals("device_id", 2), {}},
        {"device_id IN ?", {IdArg({2, 3})}}},
       "", Reports(), {1}},
      {"task report: an empty device list narrows nothing",
       request([](auto& f) { f.mutable_device_ids(); }), {}, "", Reports(), all},
      {"task report: a device list of one absent id binds one empty string",
       request([](auto& f) { f.mutable_device_ids()->add_uuids(); }),
       {{"device_id IN ?", {orm::ByteList{""}}}}, "", Reports(), {}},
      {"task report: a device list in list order",
       request([](auto& f) { *f.mutable_device_ids() = Ids({3, 9}); }),
       {{"device_id IN ?", {IdArg({3, 9})}}}, "", Reports(), {2, 4}},
  };
}

std::vector<HookCase> SubTaskReportCases() {
  std::vector<MessagePtr> rows;
  for (auto [id, report, sub, deleted] : {std::tuple{1, 5, 6, false}, std::tuple{2, 5, 7, true},
                                          std::tuple{3, 8, 6, false}}) {
    SubTaskReport row;
    *row.mutable_id() = Id(id);
    *row.mutable_task_report_id() = Id(report);
    *row.mutable_sub_task_id() = Id(sub);
    if (deleted) *row.mutable_deleted_at() = At(kT0);
    row.mutable_cover_points()->add_poses()->set_x(id);
    rows.push_back(Share(row));
  }
  auto request = [](auto fill) { return WithFilter<ListSubTaskReportReq>(fill); };
  return {
      {"sub-task report: no filter", Share(ListSubTaskReportReq()), {}, "", rows, {0, 1, 2}},
      {"sub-task report: a filter that sets nothing lists deleted reports too",
       request([](auto&) {}), {}, "", rows, {0, 1, 2}},
      {"sub-task report: task report before sub-task",
       request([](auto& f) {
         *f.mutable_sub_task_id() = Id(7);
         *f.mutable_task_report_id() = Id(5);
       }),
       {{IdEquals("task_report_id", 5), {}}, {IdEquals("sub_task_id", 7), {}}}, "", rows, {1}},
  };
}

std::vector<HookCase> SubTaskTraceCases() {
  std::vector<MessagePtr> rows;
  for (auto [id, report] : {std::pair{0, 5}, std::pair{1, 6}, std::pair{2, 5}}) {
    SubTaskTrace trace;
    trace.set_id(id);
    *trace.mutable_sub_task_report_id() = Id(report);
    *trace.mutable_timestamp() = At(kT0 + id);
    trace.mutable_pose()->set_yaw(id);
    rows.push_back(Share(trace));
  }
  auto request = [](auto fill) { return WithFilter<ListSubTaskTraceReq>(fill); };
  return {
      {"trace: no filter", Share(ListSubTaskTraceReq()), {}, "", rows, {0, 1, 2}},
      {"trace: the timestamp narrows nothing",
       request([](auto& f) { *f.mutable_timestamp() = At(kT0 + 1); }), {}, "", rows, {0, 1, 2}},
      {"trace: by sub-task report",
       request([](auto& f) {
         *f.mutable_sub_task_report_id() = Id(5);
         *f.mutable_timestamp() = At(kT0 + 1);
       }),
       {{IdEquals("sub_task_report_id", 5), {}}}, "", rows, {0, 2}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {TaskReportCases, SubTaskReportCases, SubTaskTraceCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
