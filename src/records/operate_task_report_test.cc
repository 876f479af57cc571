// The twins of "cloud/operate_task_report.proto": the trace's integer key, the execution time's
// span of nanoseconds and the pose columns.

#include "records/operate_task_report.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::SubTaskReport;
using manage_task_map::SubTaskReportORM;
using manage_task_map::SubTaskTrace;
using manage_task_map::SubTaskTraceORM;
using manage_task_map::TaskReport;
using manage_task_map::TaskReportORM;

TEST(OperateTaskReportTest, TheTraceKeyIsCopiedBothWays) {
  for (int64_t id : {int64_t{0}, int64_t{42}, std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(id);
    SubTaskTrace in;
    in.set_id(id);
    orm::Converted<SubTaskTraceORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok()) << twin.status.message();
    EXPECT_EQ(twin.value.Id, id);
    EXPECT_TRUE(twin.value.SubTaskReportId.value().IsZero());
    orm::Converted<SubTaskTrace> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok()) << back.status.message();
    EXPECT_EQ(back.value.id(), id);
  }
}

// Absent poses are stored as empty bytes, never NULL, and come back as a present pose of zeros.
TEST(OperateTaskReportTest, PosesAreStoredAsTheirEncoding) {
  SubTaskTrace bare;
  orm::Converted<SubTaskTraceORM> trace = orm::ToORM(Ctx(), bare);
  ASSERT_TRUE(trace.status.ok());
  EXPECT_EQ(trace.value.Pose, std::optional<std::string>(""));
  orm::Converted<SubTaskTrace> trace_back = orm::ToPB(Ctx(), trace.value);
  ASSERT_TRUE(trace_back.status.ok());
  EXPECT_TRUE(trace_back.value.has_pose());
  EXPECT_EQ(trace_back.value.pose().ByteSizeLong(), 0u);

  SubTaskTrace posed;
  posed.mutable_pose()->set_x(1.5);
  posed.mutable_pose()->set_y(-2);
  posed.mutable_pose()->set_yaw(0.25);
  trace = orm::ToORM(Ctx(), posed);
  ASSERT_TRUE(trace.status.ok());
  EXPECT_EQ(trace.value.Pose, posed.pose().SerializeAsString());
  trace_back = orm::ToPB(Ctx(), trace.value);
  ASSERT_TRUE(trace_back.status.ok());
  EXPECT_EQ(trace_back.value.pose().SerializeAsString(), posed.pose().SerializeAsString());

  orm::Converted<SubTaskReportORM> report = orm::ToORM(Ctx(), SubTaskReport());
  ASSERT_TRUE(report.status.ok());
  EXPECT_EQ(report.value.CoverPoints, std::optional<std::string>(""));
  orm::Converted<SubTaskReport> report_back = orm::ToPB(Ctx(), report.value);
  ASSERT_TRUE(report_back.status.ok());
  EXPECT_TRUE(report_back.value.has_cover_points());
  EXPECT_EQ(report_back.value.cover_points().poses_size(), 0);
}

TEST(OperateTaskReportTest, ExecutionTimeIsASpanOfNanoseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t seconds;
    int32_t nanos;
    int64_t stored;
    int64_t back_seconds;
    int32_t back_nanos;
  } cases[] = {
      {1, 500'000'000, 1'500'000'000, 1, 500'000'000},
      {-1, -500'000'000, -1'500'000'000, -1, -500'000'000},
      {1'000'000'000'000, 0, kMax, kMax / 1'000'000'000, kMax % 1'000'000'000},
      {-1'000'000'000'000, 0, kMin, kMin / 1'000'000'000, kMin % 1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    TaskReport in;
    in.mutable_execution_time()->set_seconds(c.seconds);
    in.mutable_execution_time()->set_nanos(c.nanos);
    orm::Converted<TaskReportORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok());
    EXPECT_EQ(twin.value.ExecutionTime, c.stored);
    orm::Converted<TaskReport> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok());
    EXPECT_EQ(back.value.execution_time().seconds(), c.back_seconds);
    EXPECT_EQ(back.value.execution_time().nanos(), c.back_nanos);
  }

  orm::Converted<TaskReportORM> none = orm::ToORM(Ctx(), TaskReport());
  EXPECT_FALSE(none.value.ExecutionTime.has_value());
  EXPECT_FALSE(orm::ToPB(Ctx(), none.value).value.has_execution_time());
}

}  // namespace
}  // namespace records::testing
