// The twin of "cloud/operate_session.proto": a key column without a database default, so the row
// always carries the key it was given, the all-zero one when the record has none.

#include <gtest/gtest.h>

#include "cloud/operate_session.orm.h"
#include "orm/catalogue.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::SessionInfo;
using manage_task_map::SessionInfoORM;

TEST(OperateSessionTest, TheRowCarriesTheGivenKeyOrTheAllZeroOne) {
  const orm::TwinInfo* info = orm::FindTwin("manage_task_map.SessionInfo");
  ASSERT_NE(info, nullptr);
  size_t id_column = 0;
  while (id_column < info->columns.size() && info->columns[id_column].name != "id") ++id_column;
  ASSERT_LT(id_column, info->columns.size());

  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "absent");
    SessionInfo in;
    if (given) *in.mutable_id() = Id(5);
    const std::string key = given ? IdBytes(5) : std::string(16, '\0');

    orm::Converted<SessionInfoORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok());
    EXPECT_EQ(twin.value.Id.value().raw(), key);
    orm::Converted<orm::Row> row = info->to_row(in);
    ASSERT_TRUE(row.status.ok());
    EXPECT_EQ(row.value[id_column], orm::Value(orm::Bytes{key}));  // bound, never NULL

    orm::Converted<SessionInfo> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok());
    EXPECT_TRUE(back.value.has_id());
    EXPECT_EQ(back.value.id().uuid(), key);
  }
}

}  // namespace
}  // namespace records::testing
