// The twin of "cloud/operate_work_order.proto": the material ids kept as the encoding of their list
// in a column that is never NULL.

#include <gtest/gtest.h>

#include "cloud/operate_work_order.orm.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::WorkOrder;
using manage_task_map::WorkOrderORM;

TEST(OperateWorkOrderTest, MaterialsAreStoredAsTheirEncodingAndAnAbsentListAsNoBytes) {
  orm::Converted<WorkOrderORM> twin = orm::ToORM(Ctx(), WorkOrder());
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.Materials, std::string());  // empty, never NULL
  orm::Converted<WorkOrder> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_TRUE(back.value.has_materials());
  EXPECT_EQ(back.value.materials().uuids_size(), 0);

  WorkOrder in;
  *in.mutable_materials() = Ids({3, 1, 2});
  twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.Materials->size(), 60u);  // 20 bytes per 16-byte id
  back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  ASSERT_EQ(back.value.materials().uuids_size(), 3);
  for (int i = 0; const int n : {3, 1, 2}) EXPECT_EQ(back.value.materials().uuids(i++).uuid(), IdBytes(n));
}

}  // namespace
}  // namespace records::testing
