// The twin of RobotCalibrationInfo: its file list is one column holding the list's encoding, and
// the ids inside it are not held to the length the record's own id columns must have.

#include <gtest/gtest.h>

#include "cloud/operate_calibration_data.orm.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using namespace std::string_literals;

using manage_task_map::RobotCalibrationInfo;
using manage_task_map::RobotCalibrationInfoORM;

TEST(RobotCalibrationInfoTest, FilesAreStoredAsTheirEncodingAndComeBackPresent) {
  const struct {
    const char* name;
    bool present;
    std::vector<std::string> ids;
    orm::NullBytes column;
  } cases[] = {
      {"absent: NULL", false, {}, std::nullopt},
      {"present, no ids: empty, not NULL", true, {}, std::string()},
      {"two ids: 20 bytes each, in list order", true, {IdBytes(2), IdBytes(1)},
       "\x0a\x12\x0a\x10"s + IdBytes(2) + "\x0a\x12\x0a\x10"s + IdBytes(1)},
      {"ids of other lengths are kept as they are", true, {"abc", "", std::string(20, 'x')},
       "\x0a\x05\x0a\x03" "abc" "\x0a\x00" "\x0a\x16\x0a\x14"s + std::string(20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotCalibrationInfo in;
    *in.mutable_robotid() = Id(3);
    if (c.present) in.mutable_files();
    for (const std::string& id : c.ids) in.mutable_files()->add_uuids()->set_uuid(id);

    orm::Converted<RobotCalibrationInfoORM> twin = orm::ToORM(Ctx(), in);
    ASSERT_TRUE(twin.status.ok()) << twin.status.message();
    EXPECT_EQ(twin.value.Files, c.column);

    orm::Converted<RobotCalibrationInfo> back = orm::ToPB(Ctx(), twin.value);
    ASSERT_TRUE(back.status.ok()) << back.status.message();
    ASSERT_TRUE(back.value.has_files());
    ASSERT_EQ(back.value.files().uuids_size(), static_cast<int>(c.ids.size()));
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(back.value.files().uuids(i).uuid(), c.ids[i]);
  }
}

TEST(RobotCalibrationInfoTest, AnIdColumnOfTheWrongLengthFailsBeforeTheFilesAreStored) {
  const struct {
    const char* name;
    void (*spoil)(RobotCalibrationInfo&);
    const char* error;
  } cases[] = {
      {"robot id of 15 bytes",
       [](RobotCalibrationInfo& m) { m.mutable_robotid()->set_uuid(std::string(15, 'r')); },
       "invalid UUID (got 15 bytes)"},
      {"next version of 17 bytes",
       [](RobotCalibrationInfo& m) { m.mutable_nextversion()->set_uuid(std::string(17, 'n')); },
       "invalid UUID (got 17 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotCalibrationInfo in;
    *in.mutable_id() = Id(1);
    *in.mutable_robotid() = Id(2);
    *in.mutable_nextversion() = Id(4);
    in.mutable_files()->add_uuids()->set_uuid("short");  // never checked
    c.spoil(in);
    orm::Converted<RobotCalibrationInfoORM> twin = orm::ToORM(Ctx(), in);
    EXPECT_EQ(twin.status.message(), c.error);
    EXPECT_FALSE(twin.value.Files.has_value());
  }
}

TEST(RobotCalibrationInfoTest, UndecodableFilesFailWithEveryOtherFieldFilled) {
  RobotCalibrationInfoORM twin;
  twin.Id = support::ormtype::UUID(*support::Uuid::FromBytes(IdBytes(1)));
  twin.RobotId = support::ormtype::UUID(*support::Uuid::FromBytes(IdBytes(2)));
  twin.CreatedAt = orm::Time{1700000000, 5};
  twin.ModifyTime = orm::Time{1700000001, 0};
  twin.Board = 5;  // a number without a name
  twin.NextVersion = support::ormtype::UUID(*support::Uuid::FromBytes(IdBytes(4)));
  twin.Files = std::string("\x0a\x12\x0a\x10", 4);  // an entry cut short

  orm::Converted<RobotCalibrationInfo> back = orm::ToPB(Ctx(), twin);
  EXPECT_EQ(back.status.message(), "cannot decode utils.UUIDs: invalid encoding");
  EXPECT_EQ(back.value.id().uuid(), IdBytes(1));
  EXPECT_EQ(back.value.robotid().uuid(), IdBytes(2));
  EXPECT_EQ(back.value.createdat().nanos(), 5);
  EXPECT_EQ(back.value.modifytime().seconds(), 1700000001);
  EXPECT_EQ(back.value.board(), 5);
  EXPECT_EQ(back.value.nextversion().uuid(), IdBytes(4));

  // Without the list the same row reads back whole, and converts to the same row again but for
  // the list, which came back present and empty.
  twin.Files.reset();
  back = orm::ToPB(Ctx(), twin);
  ASSERT_TRUE(back.status.ok());
  RobotCalibrationInfoORM want = twin;
  want.Files = std::string();
  EXPECT_EQ(orm::ToORM(Ctx(), back.value).value, want);
}

}  // namespace
}  // namespace records::testing
