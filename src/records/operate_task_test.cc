// The twin of the task record: its observation point is held as the pose's encoding.

#include "records/operate_task.h"

#include <optional>

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::Task;
using manage_task_map::TaskORM;

TEST(OperateTaskTest, TheObservationPointIsStoredAsItsEncodingAndAlwaysComesBack) {
  pose::Pose point;
  point.set_x(3.25);
  point.set_y(-1);
  point.set_yaw(1.5);
  const struct {
    const char* name;
    std::optional<pose::Pose> point;
    std::string stored;
  } cases[] = {
      {"absent: empty bytes, not NULL", std::nullopt, ""},
      {"all zero", pose::Pose(), ""},
      {"set", point, point.SerializeAsString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task in;
    in.set_name("mop");
    if (c.point) *in.mutable_observationpoint() = *c.point;
    orm::Converted<TaskORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok()) << twin.status.message();
    EXPECT_EQ(twin.value.ObservationPoint, std::optional<std::string>(c.stored));
    orm::Converted<Task> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok()) << back.status.message();
    EXPECT_TRUE(back.value.has_observationpoint());
    EXPECT_EQ(back.value.observationpoint().SerializeAsString(), c.stored);
    EXPECT_EQ(back.value.name(), "mop");
  }
}

}  // namespace
}  // namespace records::testing
