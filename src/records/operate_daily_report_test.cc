// The twins of "cloud/operate_daily_report.proto": the sub-task list kept as its encoding in a
// column that is never NULL, and the cleaned area as a 32-bit float.

#include "records/operate_daily_report.h"

#include <bit>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::DailyReport;
using manage_task_map::DailyReportORM;

TEST(OperateDailyReportTest, SubTaskMapsAreStoredAsTheirEncodingAndAnAbsentListAsNoBytes) {
  DailyReport absent;
  orm::Converted<DailyReportORM> twin = orm::ToORM(Ctx(), absent);
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.SubTaskMaps, std::string());  // empty, never NULL
  orm::Converted<DailyReport> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_TRUE(back.value.has_sub_task_maps());
  EXPECT_EQ(back.value.sub_task_maps().sub_task_map_size(), 0);

  DailyReport three;
  for (int i = 1; i <= 3; ++i) {
    manage_task_map::SubTaskMap& entry = *three.mutable_sub_task_maps()->add_sub_task_map();
    *entry.mutable_zone_id() = Id(i);
    *entry.mutable_sub_task_report_id() = Id(10 + i);
    entry.set_zone_name("zone " + std::to_string(i));
  }
  twin = orm::ToORM(Ctx(), three);
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.SubTaskMaps, three.sub_task_maps().SerializeAsString());
  back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.value.sub_task_maps().SerializeAsString(), three.sub_task_maps().SerializeAsString());
}

TEST(OperateDailyReportTest, CleanAreaKeepsEveryBitOfItsFloat) {
  for (float area : {0.1f, -0.0f, std::numeric_limits<float>::max(),
                     std::numeric_limits<float>::denorm_min()}) {
    DailyReport in;
    in.set_clean_area(area);
    orm::Converted<DailyReportORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok());
    orm::Converted<DailyReport> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok());
    EXPECT_EQ(std::bit_cast<uint32_t>(back.value.clean_area()), std::bit_cast<uint32_t>(area)) << area;
  }
}

}  // namespace
}  // namespace records::testing
