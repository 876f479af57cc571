// The twins of "cloud/operate_board_info.proto" where they meet the table: a board's key has no
// database default, so the row always carries one.

#include "records/operate_board_info.h"

#include <gtest/gtest.h>

#include "orm/catalogue.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::BoardInfo;
using manage_task_map::BoardInfoORM;

TEST(BoardInfoTest, AnAbsentKeyIsStoredAsSixteenZeroBytes) {
  BoardInfo in;
  in.mutable_createdat()->set_seconds(1700000000);
  in.set_boardtype(static_cast<device_info::HardwareBoardType>(7));  // a number without a name

  const orm::TwinInfo* info = orm::FindTwin(BoardInfo::descriptor()->full_name());
  ASSERT_NE(info, nullptr);
  orm::Converted<orm::Row> row = info->to_row(in);
  ASSERT_TRUE(row.status.ok()) << row.status.message();
  auto column = [&](std::string_view name) {
    for (size_t i = 0; i < info->columns.size(); ++i) {
      if (info->columns[i].name == name) return row.value.at(i);
    }
    ADD_FAILURE() << "no column " << name;
    return orm::Value();
  };
  EXPECT_EQ(column("id"), orm::Value(orm::Bytes{std::string(16, '\0')}));
  EXPECT_EQ(column("deleted_at"), orm::Value());
  EXPECT_EQ(column("board_type"), orm::Value(int64_t{7}));

  orm::Converted<BoardInfoORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok());
  orm::Converted<BoardInfo> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.value.id().uuid(), std::string(16, '\0'));
  EXPECT_FALSE(back.value.has_deletedat());
  EXPECT_EQ(back.value.boardtype(), 7);
}

}  // namespace
}  // namespace records::testing
