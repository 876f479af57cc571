// The twin of "cloud/operate_iot_device.proto": the device's two byte-string columns.

#include "records/operate_iot_device.h"

#include <string>

#include <gtest/gtest.h>

#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::IotDevice;
using manage_task_map::IotDeviceORM;

TEST(OperateIotDeviceTest, ConfigurationBytesComeBackUnchanged) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string cases[] = {"", std::string("\0", 1), "{\"speed\": 2}", every_byte};
  for (const std::string& vendor : cases) {
    for (const std::string& device : cases) {
      IotDevice in;
      in.set_vendor_conf(vendor);
      in.set_device_conf(device);
      orm::Converted<IotDeviceORM> twin = orm::ToORM(Ctx(), in);
      ASSERT_TRUE(twin.status.ok());
      EXPECT_EQ(twin.value.VendorConf, vendor);
      EXPECT_EQ(twin.value.DeviceConf, device);
      orm::Converted<IotDevice> back = orm::ToPB(Ctx(), twin.value);
      ASSERT_TRUE(back.status.ok());
      EXPECT_EQ(back.value.vendor_conf(), vendor);
      EXPECT_EQ(back.value.device_conf(), device);
    }
  }
}

}  // namespace
}  // namespace records::testing
