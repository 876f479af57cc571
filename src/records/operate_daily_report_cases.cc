// Hook cases of "cloud/operate_daily_report.proto" (see hook_cases.h).

#include "cloud/operate_daily_report.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

constexpr int64_t kT = 1700000000;

google::protobuf::Timestamp At(int64_t offset, int32_t nanos = 0) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(kT + offset);
  ts.set_nanos(nanos);
  return ts;
}

std::vector<HookCase> DailyReportCases() {
  // Reports around the window (kT+100, kT+200).
  std::vector<MessagePtr> reports;
  const struct {
    int id, customer;
    int64_t start;  // seconds after kT; -1: none
    int32_t start_nanos;
    int64_t finish;  // -1: none
  } rows[] = {
      {1, 7, 100, 0, -1},          // on the lower bound
      {2, 7, 100, 1000, -1},       // a microsecond above it
      {3, 7, 150, 0, 900},         // finishes after the window
      {4, 8, 199, 999999000, -1},  // a microsecond below the upper bound
      {5, 8, 200, 0, -1},          // on the upper bound
      {6, 7, -1, 0, 150},          // no start, finishes inside the window
  };
  for (const auto& r : rows) {
    DailyReport report;
    *report.mutable_id() = Id(r.id);
    *report.mutable_customer_id() = Id(r.customer);
    if (r.start >= 0) *report.mutable_start_time() = At(r.start, r.start_nanos);
    if (r.finish >= 0) *report.mutable_finish_time() = At(r.finish);
    reports.push_back(Share(report));
  }
  auto request = [](auto fill) { return WithFilter<ListDailyReportReq>(fill); };
  const orm::Term window{"start_time > ? AND start_time < ?",
                         {orm::Time{kT + 100, 0}, orm::Time{kT + 200, 0}}};
  return {
      {"daily report: no filter", Share(ListDailyReportReq()), {}, "", reports, {0, 1, 2, 3, 4, 5}},
      {"daily report: empty filter", request([](auto&) {}), {}, "", reports, {0, 1, 2, 3, 4, 5}},
      {"daily report: a lone start narrows nothing",
       request([](auto& f) { *f.mutable_start_time() = At(100); }), {}, "", reports,
       {0, 1, 2, 3, 4, 5}},
      {"daily report: a lone finish narrows nothing",
       request([](auto& f) { *f.mutable_finish_time() = At(200); }), {}, "", reports,
       {0, 1, 2, 3, 4, 5}},
      {"daily report: both bounds exclusive, on the start only",
       request([](auto& f) {
         *f.mutable_finish_time() = At(200);
         *f.mutable_start_time() = At(100);
       }),
       {window}, "", reports, {1, 2, 3}},
      {"daily report: every condition, in order",
       request([](auto& f) {
         *f.mutable_finish_time() = At(200);
         *f.mutable_start_time() = At(100);
         *f.mutable_customer_id() = Id(7);
       }),
       {{IdEquals("customer_id", 7), {}}, window}, "", reports, {1, 2}},
      {"daily report: an empty customer id is written 0x00",
       request([](auto& f) { f.mutable_customer_id(); }), {{"customer_id = 0x00", {}}}, "", reports,
       {}},
  };
}

std::vector<HookCase> RobotDailyReportCases() {
  std::vector<MessagePtr> reports;
  for (auto [id, robot, daily] : {std::tuple{1, 3, 5}, std::tuple{2, 4, 5}, std::tuple{3, 3, 6}}) {
    RobotDailyReport report;
    *report.mutable_id() = Id(id);
    *report.mutable_robot_id() = Id(robot);
    *report.mutable_daily_report_id() = Id(daily);
    reports.push_back(Share(report));
  }
  auto request = [](auto fill) { return WithFilter<ListRobotDailyReportReq>(fill); };
  return {
      {"robot daily report: no filter", Share(ListRobotDailyReportReq()), {}, "", reports, {0, 1, 2}},
      {"robot daily report: empty filter", request([](auto&) {}), {}, "", reports, {0, 1, 2}},
      {"robot daily report: the robot alone", request([](auto& f) { *f.mutable_robot_id() = Id(3); }),
       {{IdEquals("robot_id", 3), {}}}, "", reports, {0, 2}},
      {"robot daily report: the daily report's condition comes first",
       request([](auto& f) {
         *f.mutable_robot_id() = Id(3);
         *f.mutable_daily_report_id() = Id(5);
       }),
       {{IdEquals("daily_report_id", 5), {}}, {IdEquals("robot_id", 3), {}}}, "", reports, {0}},
      {"robot daily report: an empty daily report id is written 0x00",
       request([](auto& f) { f.mutable_daily_report_id(); }), {{"daily_report_id = 0x00", {}}}, "",
       reports, {}},
  };
}

std::vector<HookCase> Cases() {
  std::vector<HookCase> all;
  for (auto make : {DailyReportCases, RobotDailyReportCases}) {
    for (HookCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
