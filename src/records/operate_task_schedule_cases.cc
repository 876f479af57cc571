// Hook cases of "cloud/operate_task_schedule.proto" (see hook_cases.h).

#include "cloud/operate_task_schedule.pb.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace manage_task_map;

std::vector<MessagePtr> Schedules() {
  std::vector<MessagePtr> rows;
  const struct {
    int id, task, robot, next, customer;
    ScheduleType type;
  } schedules[] = {
      {1, 2, 3, 4, 5, ScheduleTypeImmediate},
      {2, 2, 3, 4, 5, ScheduleTypeNormal},
      {3, 2, 6, 4, 5, ScheduleTypeNormal},
  };
  for (const auto& s : schedules) {
    TaskSchedule schedule;
    *schedule.mutable_id() = Id(s.id);
    *schedule.mutable_taskid() = Id(s.task);
    *schedule.mutable_robotid() = Id(s.robot);
    *schedule.mutable_nextversion() = Id(s.next);
    *schedule.mutable_customerid() = Id(s.customer);
    schedule.set_scheduletype(s.type);
    rows.push_back(Share(schedule));
  }
  return rows;
}

std::vector<HookCase> Cases() {
  auto request = [](auto fill) { return WithFilter<ListTaskScheduleReq>(fill); };
  auto type = [](int64_t n) { return orm::Term{"schedule_type = ?", {n}}; };
  return {
      {"schedule: no filter lists both types", Share(ListTaskScheduleReq()), {}, "", Schedules(),
       {0, 1, 2}},
      {"schedule: a filter that sets nothing lists immediate schedules", request([](auto&) {}),
       {type(0)}, "", Schedules(), {0}},
      {"schedule: normal schedules",
       request([](auto& f) { f.set_scheduletype(ScheduleTypeNormal); }), {type(1)}, "",
       Schedules(), {1, 2}},
      {"schedule: task, next version, robot, customer, type",
       request([](auto& f) {
         f.set_scheduletype(ScheduleTypeNormal);
         *f.mutable_customerid() = Id(5);
         *f.mutable_nextversion() = Id(4);
         *f.mutable_robotid() = Id(3);
         *f.mutable_taskid() = Id(2);
       }),
       {{IdEquals("task_id", 2), {}},
        {IdEquals("next_version", 4), {}},
        {IdEquals("robot_id", 3), {}},
        {IdEquals("customer_id", 5), {}},
        type(1)},
       "", Schedules(), {1}},
      {"schedule: an empty robot id is written 0x00",
       request([](auto& f) { f.mutable_robotid(); }), {{"robot_id = 0x00", {}}, type(0)}, "",
       Schedules(), {}},
  };
}
RECORDS_HOOK_CASES(Cases);

}  // namespace
}  // namespace records::testing
