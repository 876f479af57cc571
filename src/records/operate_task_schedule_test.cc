// The twin of the task schedule record: its run duration is a span of nanoseconds.

#include "records/operate_task_schedule.h"

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::TaskSchedule;
using manage_task_map::TaskScheduleORM;

TEST(OperateTaskScheduleTest, RunDurationKeepsItsNanoseconds) {
  TaskSchedule in;
  in.mutable_rundura()->set_seconds(90);
  in.mutable_rundura()->set_nanos(500);
  orm::Converted<TaskScheduleORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.RunDura, 90'000'000'500);
  orm::Converted<TaskSchedule> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.value.rundura().seconds(), 90);
  EXPECT_EQ(back.value.rundura().nanos(), 500);

  twin = orm::ToORM(Ctx(), TaskSchedule());
  EXPECT_FALSE(twin.value.RunDura.has_value());
  EXPECT_FALSE(orm::ToPB(Ctx(), twin.value).value.has_rundura());
}

}  // namespace
}  // namespace records::testing
