// The twins of "cloud/operate_config_file.proto": what their conversions keep and where they stop.

#include "records/operate_config_file.h"

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::OperateConfigFile;
using manage_task_map::OperateConfigFileORM;

TEST(OperateConfigFileTest, AbsentUuidsAndTimesRoundTrip) {
  OperateConfigFile in;
  in.set_filename("a.yaml");
  in.mutable_modifytime()->set_seconds(1700000000);
  in.mutable_modifytime()->set_nanos(123456789);
  orm::Converted<OperateConfigFileORM> twin = orm::ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok());
  for (const auto* column : {&twin.value.Id, &twin.value.NextVersion, &twin.value.CustomerId}) {
    EXPECT_TRUE(column->value().IsZero());
  }
  EXPECT_FALSE(twin.value.CreatedAt.has_value());
  EXPECT_EQ(twin.value.ModifyTime, (orm::Time{1700000000, 123456789}));

  orm::Converted<OperateConfigFile> back = orm::ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  for (const utils::UUID* id : {&back.value.id(), &back.value.nextversion(), &back.value.customerid()}) {
    EXPECT_EQ(id->uuid(), std::string(16, '\0'));
  }
  EXPECT_TRUE(back.value.has_id() && back.value.has_nextversion() && back.value.has_customerid());
  EXPECT_FALSE(back.value.has_createdat());
  EXPECT_EQ(back.value.modifytime().nanos(), 123456789);
  EXPECT_EQ(back.value.filename(), "a.yaml");
}

TEST(OperateConfigFileTest, AShortCustomerIdFailsAfterEverythingBeforeIt) {
  OperateConfigFile in;
  *in.mutable_id() = Id(1);
  in.set_filename("f");
  in.mutable_createdat()->set_seconds(5);
  in.set_description("d");
  in.set_realconfigname("r");
  *in.mutable_nextversion() = Id(2);
  in.mutable_customerid()->set_uuid(std::string(15, 'c'));
  orm::Converted<OperateConfigFileORM> twin = orm::ToORM(Ctx(), in);
  EXPECT_EQ(twin.status.message(), "invalid UUID (got 15 bytes)");
  EXPECT_EQ(twin.value.Id.value().raw(), IdBytes(1));
  EXPECT_EQ(twin.value.FileName, "f");
  EXPECT_EQ(twin.value.CreatedAt, (orm::Time{5, 0}));
  EXPECT_EQ(twin.value.RealConfigName, "r");
  EXPECT_EQ(twin.value.NextVersion.value().raw(), IdBytes(2));
  EXPECT_TRUE(twin.value.CustomerId.value().IsZero());
}

}  // namespace
}  // namespace records::testing
