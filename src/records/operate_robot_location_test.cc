// The twin of "cloud/operate_robot_location.proto": the pose and the direction kept as their
// encodings in columns that are never NULL, and the two 32-bit floats.

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "cloud/operate_robot_location.orm.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::RobotLocation;
using manage_task_map::RobotLocationORM;

TEST(OperateRobotLocationTest, AbsentPoseAndDirectionAreStoredAsNoBytesAndComeBackPresent) {
  orm::Converted<RobotLocationORM> twin = orm::ToORM(Ctx(), RobotLocation());
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.Position, std::string());  // empty, never NULL
  EXPECT_EQ(twin.value.Dir, std::string());
  orm::Converted<RobotLocation> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_TRUE(back.value.has_position() && back.value.has_dir());
  EXPECT_EQ(back.value.position().ByteSizeLong(), 0u);
  EXPECT_EQ(back.value.dir().ByteSizeLong(), 0u);
}

TEST(OperateRobotLocationTest, PosesAndFloatsComeBackExactly) {
  RobotLocation in;
  in.mutable_position()->set_x(1.5);
  in.mutable_position()->set_y(-2);
  in.mutable_position()->set_yaw(0.25);
  in.mutable_dir()->mutable_start_point()->set_x(0.1);
  in.mutable_dir()->mutable_end_point()->set_yaw(-3.141592653589793);
  in.set_taskprogress(0.1f);
  in.set_locationscore(0.7f);
  orm::Converted<RobotLocationORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.Position, in.position().SerializeAsString());
  EXPECT_EQ(twin.value.Dir, in.dir().SerializeAsString());
  orm::Converted<RobotLocation> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.value.position().SerializeAsString(), in.position().SerializeAsString());
  EXPECT_EQ(back.value.dir().SerializeAsString(), in.dir().SerializeAsString());
  EXPECT_EQ(std::bit_cast<uint32_t>(back.value.taskprogress()), std::bit_cast<uint32_t>(0.1f));
  EXPECT_EQ(std::bit_cast<uint32_t>(back.value.locationscore()), std::bit_cast<uint32_t>(0.7f));
}

}  // namespace
}  // namespace records::testing
