// The twin of the sub-task record: of its two lists of toilet work steps only the one inside
// `toilet_work_list` is stored; the record's own `work_list` has no column.

#include "records/operate_sub_task.h"

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::SubTask;
using manage_task_map::SubTaskORM;
using manage_task_map::ToiletWorkList;

TEST(OperateSubTaskTest, OnlyTheToiletWorkListIsKept) {
  ToiletWorkList steps;
  steps.add_work_list(wc_clean_task::CLEAN_TOILET_RIM);
  steps.add_work_list(static_cast<wc_clean_task::CompartmentWorkType>(99));
  steps.add_work_list(wc_clean_task::RETRACT_ARM);
  const struct {
    const char* name;
    bool with_steps;
    std::string stored;
  } cases[] = {
      {"both lists", true, steps.SerializeAsString()},
      {"the record's list alone is lost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubTask in;
    in.add_work_list(wc_clean_task::OPEN_TOILET_LID);
    in.add_work_list(wc_clean_task::TOILET_FLUSH);
    if (c.with_steps) *in.mutable_toilet_work_list() = steps;
    orm::Converted<SubTaskORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok()) << twin.status.message();
    EXPECT_EQ(twin.value.ToiletWorkList, std::optional<std::string>(c.stored));
    orm::Converted<SubTask> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok()) << back.status.message();
    EXPECT_EQ(back.value.work_list_size(), 0);
    EXPECT_TRUE(back.value.has_toilet_work_list());
    EXPECT_EQ(back.value.toilet_work_list().SerializeAsString(), c.stored);
  }
}

}  // namespace
}  // namespace records::testing
