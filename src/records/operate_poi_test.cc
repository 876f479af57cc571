// The poses that points of interest (and edit layouts, which hold theirs alike) keep in "tinyblob"
// columns: stored as their encodings, an absent pose as empty bytes rather than NULL.

#include "records/operate_poi.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/hook_cases.h"
#include "records/operate_edit_layout.h"

namespace records::testing {
namespace {

// A record of type M with an end point and no start point, through its twin and back.
template <typename M>
void CheckTinyblobPoses() {
  SCOPED_TRACE(M::descriptor()->full_name());
  M in;
  in.mutable_end_point()->set_x(-1.5);
  in.mutable_end_point()->set_y(2e-9);
  in.mutable_end_point()->set_yaw(3.14159);
  auto twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok()) << twin.status.message();
  EXPECT_EQ(twin.value.StartPoint, std::optional<std::string>(""));
  EXPECT_EQ(twin.value.EndPoint, std::optional<std::string>(in.end_point().SerializeAsString()));

  auto back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  EXPECT_TRUE(back.value.has_start_point());
  EXPECT_EQ(back.value.start_point().ByteSizeLong(), 0u);
  EXPECT_EQ(back.value.end_point().SerializeAsString(), in.end_point().SerializeAsString());
}

TEST(OperatePoiTest, TinyblobPosesAreStoredAsEncodingsAndAnAbsentOneAsEmptyBytes) {
  CheckTinyblobPoses<manage_task_map::PointOfInterest>();
  CheckTinyblobPoses<manage_task_map::EditLayouts>();
}

}  // namespace
}  // namespace records::testing
