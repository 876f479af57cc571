#include "support/hardware_info.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace support {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// Points the stand-in board library at a store file of this test.
class HardwareInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELTRANE_HARDWARE_STORE", store_.c_str(), 1); }
  void TearDown() override { unsetenv("VELTRANE_HARDWARE_STORE"); }
  void Store(const std::string& content) { dir_.Write("identity", content); }

  TempDir dir_;
  std::string store_ = dir_.File("identity");
};

TEST_F(HardwareInfoTest, UuidTextsAreDecodedStrictly) {
  struct Case {
    std::string stored;  // what the library answers; "<null>" for no text at all
    std::string uuid;    // expected canonical form, or "" when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"0b8e4f5261c64a8e9d7f2f1c3b5a7e90", "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90", ""},
      {"0B8E4F5261C64A8E9D7F2F1C3B5A7E90", "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90", ""},
      {"0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90", "", "hex: invalid byte: U+002D '-'"},
      {std::string(64, 'a'), "", "invalid UUID (got 32 bytes)"},
      {"abc", "", "hex: odd length hex string"},
      {"", "", "invalid UUID (got 0 bytes)"},
      {"<null>", "", "invalid UUID (got 0 bytes)"},
  };
  for (const Case& c : cases) {
    Store(c.stored == "<null>" ? "" : "uuid=" + c.stored + "\n");
    HardwareInfo info;
    Result<Uuid> uuid = info.GetUuid();
    if (c.error.empty()) {
      ASSERT_TRUE(uuid.ok()) << c.stored << ": " << uuid.status().message();
      EXPECT_EQ(uuid->String(), c.uuid);
    } else {
      ASSERT_FALSE(uuid.ok()) << c.stored;
      EXPECT_EQ(uuid.status().message(), c.error) << c.stored;
    }
  }
}

TEST_F(HardwareInfoTest, EachReaderAsksTheLibraryAgain) {
  Store("hw_uuid=00112233445566778899aabbccddeeff\nboard_type=ROBOT\nboard_type_code=1\n"
        "robot_version_code=10\nrobot_status_code=2\nhw.lidar=present\n");
  HardwareInfo info;
  EXPECT_EQ(info.GetHwUuid()->String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(info.GetBoardTypeStr(), "ROBOT");
  EXPECT_EQ(info.GetBoardTypeCode(), 1);
  EXPECT_EQ(info.GetVersionCode(), 10);
  EXPECT_EQ(info.GetRobotStatusCode(), 2);
  EXPECT_EQ(info.GetHardwareInfo("lidar"), "present");

  Store("board_type_code=7\n");  // no board_type: the library answers a null text
  EXPECT_EQ(info.GetBoardTypeStr(), "");
  EXPECT_EQ(info.GetBoardTypeCode(), 7);
  EXPECT_EQ(info.GetCpuSerialNumber(), "");
}

TEST_F(HardwareInfoTest, WritersReportTheLibrarysAnswer) {
  Store("");
  {
    HardwareInfo info;
    EXPECT_TRUE(info.WriteUuid("0b8e4f5261c64a8e9d7f2f1c3b5a7e90"));
    EXPECT_TRUE(info.WriteStatus(5));
    EXPECT_EQ(info.GetUuid()->Hex(), "0b8e4f5261c64a8e9d7f2f1c3b5a7e90");
    EXPECT_EQ(info.GetRobotStatusCode(), 5);
  }
  Store("write_fails=1\nuuid=00000000000000000000000000000001\n");
  HardwareInfo info;
  EXPECT_FALSE(info.WriteUuid("0b8e4f5261c64a8e9d7f2f1c3b5a7e90"));
  EXPECT_FALSE(info.WriteStatus(1));
  EXPECT_EQ(info.GetUuid()->Hex(), "00000000000000000000000000000001");
  EXPECT_EQ(ReadFile(store_), "write_fails=1\nuuid=00000000000000000000000000000001\n");
}

}  // namespace
}  // namespace support
