#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.h"
#include "veltrane_hardware.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELTRANE_HARDWARE_STORE", store_.c_str(), 1); }
  void TearDown() override { unsetenv("VELTRANE_HARDWARE_STORE"); }

  TempDir dir_;
  std::string store_ = dir_.File("identity");
};

std::string Hex32(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

TEST_F(StandInTest, WritersAtTheSameTimeKeepEachOthersKeys) {
  dir_.Write("identity", "hw.lidar=present\n");
  constexpr int kRounds = 50;
  // Each writer checks its own key right after every write: a writer that replaced the store
  // from an older reading would have taken it away.
  using Info = VeltraneHardwareInformation;
  struct Key {
    bool (*write)(Info*, int);
    bool (*holds)(Info*, int);
  };
  const Key keys[] = {
      {[](Info* info, int n) { return VeltraneHardwareInformation_writeUuid(info, Hex32(n).c_str()); },
       [](Info* info, int n) {
         const char* text = VeltraneHardwareInformation_get_uuid(info);
         return text != nullptr && text == Hex32(n);
       }},
      {[](Info* info, int n) {
         return VeltraneHardwareInformation_writeSerial(info, ("SN" + std::to_string(n)).c_str());
       },
       [](Info* info, int n) {
         const char* text = VeltraneHardwareInformation_get_robot_sn(info);
         return text != nullptr && text == "SN" + std::to_string(n);
       }},
      {[](Info* info, int n) {
         return VeltraneHardwareInformation_writeRobotStatus(info, static_cast<unsigned short>(n));
       },
       [](Info* info, int n) { return VeltraneHardwareInformation_get_robot_status_code(info) == n; }},
  };
  std::vector<int> lost(std::size(keys), 0);
  std::vector<std::thread> writers;
  for (size_t k = 0; k < std::size(keys); ++k) {
    writers.emplace_back([&, k] {
      Info* info = VeltraneHardwareInformation_create();
      for (int n = 1; n <= kRounds; ++n) {
        if (!keys[k].write(info, n) || !keys[k].holds(info, n)) ++lost[k];
      }
      VeltraneHardwareInformation_destroy(info);
    });
  }
  for (std::thread& writer : writers) writer.join();

  for (size_t k = 0; k < std::size(keys); ++k) EXPECT_EQ(lost[k], 0) << "writer " << k;
  std::string last = std::to_string(kRounds);
  EXPECT_EQ(ReadFile(store_), "hw.lidar=present\nrobot_sn=SN" + last + "\nrobot_status_code=" + last +
                                  "\nuuid=" + Hex32(kRounds) + "\n");
}

TEST_F(StandInTest, WritesKeepTheStoresMode) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // nullopt: no store yet
    mode_t expected;
  };
  const Case cases[] = {
      {"new store", std::nullopt, 0644},
      {"private store", 0600, 0600},
      {"group-readable store", 0640, 0640},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(store_);
    if (c.existing) {
      dir_.Write("identity", "robot_sn=old\n");
      ASSERT_EQ(chmod(store_.c_str(), *c.existing), 0) << c.name;
    }
    VeltraneHardwareInformation* info = VeltraneHardwareInformation_create();
    EXPECT_TRUE(VeltraneHardwareInformation_writeRobotStatus(info, 3)) << c.name;
    VeltraneHardwareInformation_destroy(info);
    struct stat st;
    ASSERT_EQ(stat(store_.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(ReadFile(store_), std::string(c.existing ? "robot_sn=old\n" : "") + "robot_status_code=3\n")
        << c.name;
  }
}

TEST_F(StandInTest, UnreadableStoreFailsWritesAndStays) {
  // A link to itself exists but cannot be opened, whoever runs the test.
  ASSERT_EQ(symlink("identity", store_.c_str()), 0);
  VeltraneHardwareInformation* info = VeltraneHardwareInformation_create();
  EXPECT_FALSE(VeltraneHardwareInformation_writeUuid(info, Hex32(1).c_str()));
  EXPECT_FALSE(VeltraneHardwareInformation_writeRobotStatus(info, 1));
  VeltraneHardwareInformation_destroy(info);
  EXPECT_TRUE(std::filesystem::is_symlink(store_));
  EXPECT_EQ(std::filesystem::read_symlink(store_), "identity");
}

}  // namespace
