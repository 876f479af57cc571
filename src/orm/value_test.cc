#include "orm/value.h"

#include <limits>

#include <gtest/gtest.h>

namespace orm {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

google::protobuf::Timestamp Stamp(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

google::protobuf::Duration Span(int64_t seconds, int32_t nanos) {
  google::protobuf::Duration d;
  d.set_seconds(seconds);
  d.set_nanos(nanos);
  return d;
}

TEST(ValueTest, TimestampNanosCarryIntoSecondsWithoutOverflow) {
  const struct {
    int64_t seconds;
    int32_t nanos;
    Time want;
  } cases[] = {
      {1, 1'500'000'000, {2, 500'000'000}},
      {1, -1, {0, 999'999'999}},
      {0, -2'000'000'000, {-2, 0}},
      {-5, 0, {-5, 0}},
      {kMax, 1'000'000'000, {kMax, 999'999'999}},  // stops at the end of the range
      {kMin, -1, {kMin, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeOf(Stamp(c.seconds, c.nanos)), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
  const google::protobuf::Timestamp back = TimestampOf(TimeOf(Stamp(1, 1'500'000'000)));
  EXPECT_EQ(back.seconds(), 2);
  EXPECT_EQ(back.nanos(), 500'000'000);
}

TEST(ValueTest, DurationNanosClampToTheSecondsSign) {
  const struct {
    int64_t seconds;
    int32_t nanos;
    int64_t want;
  } cases[] = {
      {-1, -500'000'000, -1'500'000'000},
      {2, 5, 2'000'000'005},
      {9'223'372'036, 854'775'807, kMax},  // exactly the largest value
      {9'223'372'036, 854'775'808, kMax},  // one past it, through the nanoseconds
      {kMax, 0, kMax},
      {-9'223'372'037, 0, kMin},
      {kMin, 999'999'999, kMin},
      // Seconds beyond the range whose nanoseconds bring the sum back into it.
      {-9'223'372'037, 999'999'999, -9'223'372'036'000'000'001},
      {-9'223'372'037, 145'224'193, kMin + 1},
      {-9'223'372'037, 145'224'192, kMin},  // exactly the smallest value
      {-9'223'372'037, 145'224'191, kMin},  // one past it
      {9'223'372'037, -999'999'999, 9'223'372'036'000'000'001},
      {9'223'372'037, -145'224'193, kMax},  // exactly the largest value
      {9'223'372'037, -145'224'192, kMax},  // one past it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NanosOf(Span(c.seconds, c.nanos)), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST(ValueTest, DurationFromNanosTruncatesTowardsZero) {
  const struct {
    int64_t nanos, seconds;
    int32_t sub;
  } cases[] = {
      {-1'500'000'000, -1, -500'000'000},
      {1'500'000'000, 1, 500'000'000},
      {-1, 0, -1},
      {kMin, -9'223'372'036, -854'775'808},
  };
  for (const auto& c : cases) {
    const google::protobuf::Duration d = DurationOf(c.nanos);
    EXPECT_EQ(d.seconds(), c.seconds) << c.nanos;
    EXPECT_EQ(d.nanos(), c.sub) << c.nanos;
  }
}

TEST(ValueTest, HexLiteral) {
  EXPECT_EQ(HexLiteral(""), "0x00");
  EXPECT_EQ(HexLiteral(std::string("\x00\xff", 2)), "0x00FF");
  std::string counting;
  for (char c = 1; c <= 16; ++c) counting += c;
  EXPECT_EQ(HexLiteral(counting), "0x0102030405060708090A0B0C0D0E0F10");
  EXPECT_EQ(HexLiteral("' OR 1=1 --"), "0x27204F5220313D31202D2D");
}

}  // namespace
}  // namespace orm
