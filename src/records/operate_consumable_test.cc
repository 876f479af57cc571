// The twins of "cloud/operate_consumable.proto": their duration columns, with the clamp at the ends
// of the 64-bit nanosecond range.

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "cloud/operate_consumable.orm.h"
#include "records/hook_cases.h"

namespace records::testing {
namespace {

using manage_task_map::ConsumableType;
using manage_task_map::ConsumableTypeORM;
using manage_task_map::DeviceConsumable;
using manage_task_map::DeviceConsumableORM;

TEST(OperateConsumableTest, DurationsAreStoredAsClampedNanosecondsAndComeBack) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::optional<std::pair<int64_t, int32_t>> in;  // seconds, nanos; none: absent
    std::optional<int64_t> stored;
    int64_t seconds;
    int32_t nanos;  // what comes back
  } cases[] = {
      {std::pair{90, 500'000'000}, 90'500'000'000, 90, 500'000'000},
      {std::pair{-1, -500'000'000}, -1'500'000'000, -1, -500'000'000},
      {std::pair{1, -1}, 999'999'999, 0, 999'999'999},  // mixed signs are simply added
      {std::pair{10'000'000'000, 0}, kMax, 9'223'372'036, 854'775'807},
      {std::pair{-10'000'000'000, 0}, kMin, -9'223'372'036, -854'775'808},
      {std::pair{0, 0}, 0, 0, 0},  // a zero length stays present
      {std::nullopt, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? std::to_string(c.in->first) + "s " + std::to_string(c.in->second) + "ns" : "absent");
    ConsumableType type;
    DeviceConsumable device;
    if (c.in) {
      type.mutable_life()->set_seconds(c.in->first);
      type.mutable_life()->set_nanos(c.in->second);
      *device.mutable_elapsed_time() = type.life();
    }
    orm::Converted<ConsumableTypeORM> type_twin = orm::ToORM(Ctx(), type);
    orm::Converted<DeviceConsumableORM> device_twin = orm::ToORM(Ctx(), device);
    ASSERT_TRUE(type_twin.status.ok() && device_twin.status.ok());
    EXPECT_EQ(type_twin.value.Life, c.stored);
    EXPECT_EQ(device_twin.value.ElapsedTime, c.stored);

    orm::Converted<ConsumableType> type_back = orm::ToPB(Ctx(), type_twin.value);
    orm::Converted<DeviceConsumable> device_back = orm::ToPB(Ctx(), device_twin.value);
    ASSERT_TRUE(type_back.status.ok() && device_back.status.ok());
    for (const google::protobuf::Duration* back : {&type_back.value.life(), &device_back.value.elapsed_time()}) {
      EXPECT_EQ(back->seconds(), c.seconds);
      EXPECT_EQ(back->nanos(), c.nanos);
    }
    EXPECT_EQ(type_back.value.has_life(), c.in.has_value());
    EXPECT_EQ(device_back.value.has_elapsed_time(), c.in.has_value());
  }
}

}  // namespace
}  // namespace records::testing
