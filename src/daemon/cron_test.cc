#include "daemon/cron.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace sysservd::cron {
namespace {

using namespace std::chrono_literals;
namespace chrono = std::chrono;

// "" stands for UTC without the zone database.
std::shared_ptr<const Zone> ZoneNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  auto zone = LoadZone(name);
  EXPECT_TRUE(zone.ok()) << zone.status().message();
  return zone.ok() ? *zone : nullptr;
}

// "2024-03-31T03:00:00+02:00" as an instant.
TimePoint At(const std::string& text) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh,
                  &om) != 9) {
    ADD_FAILURE() << "bad time text " << text;
    return {};
  }
  const auto offset = chrono::hours{oh} + chrono::minutes{om};
  const date::sys_seconds local_as_utc =
      date::sys_days{date::year{y} / mo / d} + chrono::hours{h} + chrono::minutes{mi} +
      chrono::seconds{s};
  return local_as_utc - (sign == '-' ? -offset : offset);
}

std::string Utc(std::optional<TimePoint> t) {
  if (!t) return "never";
  return date::format("%FT%TZ", chrono::floor<chrono::seconds>(*t));
}

TEST(CronParseTest, Errors) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {" \t ", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: * * * *"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: 0 0 * * * *"},
      {"x * * * *", "failed to parse int from x: invalid syntax"},
      {"1,,2 * * * *", "failed to parse int from : invalid syntax"},
      {"99999999999 * * * *", "failed to parse int from 99999999999: value out of range"},
      {"*-5 * * * *", "failed to parse int from *: invalid syntax"},
      {"* * * JANUARY *", "failed to parse int from JANUARY: invalid syntax"},
      {"* * * * MON-FRIDAY", "failed to parse int from FRIDAY: invalid syntax"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 0-24 * * *", "end of range (24) above maximum (23): 0-24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"* * * DEC-JAN *", "beginning of range (12) beyond end of range (1): DEC-JAN"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-5/-1 * * * *", "step of range should be a positive number: 1-5/-1"},
      {"*/x * * * *", "failed to parse int from x: invalid syntax"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"TZ=Mars/Olympus 0 * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"CRON_TZ=../../../etc/passwd 0 * * * *",
       "provided bad location ../../../etc/passwd: unknown time zone ../../../etc/passwd"},
      {"TZ=Europe/Berlin", "missing schedule after time zone: TZ=Europe/Berlin"},
      {"TZ=Europe/Berlin 0 0 * *", "expected exactly 5 fields, found 4: 0 0 * *"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@every5m", "unrecognized descriptor: @every5m"},
      {"@every", "failed to parse duration @every: invalid duration \"\""},
      {"@every 5x", "failed to parse duration @every 5x: unknown unit \"x\" in duration \"5x\""},
      {"@every 10", "failed to parse duration @every 10: missing unit in duration \"10\""},
      {"@every .h", "failed to parse duration @every .h: invalid duration \".h\""},
      {"@every 1h 30m", "failed to parse duration @every 1h 30m: unknown unit \"h \" in duration "
                        "\"1h 30m\""},
      {"@every 3000000h", "failed to parse duration @every 3000000h: invalid duration \"3000000h\""},
      {"@every -1h", "failed to parse duration @every -1h: negative duration \"-1h\""},
      // No date can match: refused rather than accepted and silent for ever.
      {"0 0 30 2 *", "schedule never fires: no date matches its day and month fields: 0 0 30 2 *"},
      {"0 0 30,31 FEB ?", "schedule never fires: no date matches its day and month fields: 0 0 30,31 FEB ?"},
      {"0 0 31 4,6,9,11 *",
       "schedule never fires: no date matches its day and month fields: 0 0 31 4,6,9,11 *"},
      {"0 0 31 2,4 */7", "schedule never fires: no date matches its day and month fields: 0 0 31 2,4 */7"},
      {"TZ=Europe/Berlin 0 0 31 4 *",
       "schedule never fires: no date matches its day and month fields: 0 0 31 4 *"},
      // A wildcard element makes the field a wildcard wherever it stands in the list.
      {"0 0 30 2 *,1",
       "schedule never fires: no date matches its day and month fields: 0 0 30 2 *,1"},
      {"0 0 30 2 1,*",
       "schedule never fires: no date matches its day and month fields: 0 0 30 2 1,*"},
      {"0 0 30 2 1,*/7",
       "schedule never fires: no date matches its day and month fields: 0 0 30 2 1,*/7"},
      // A rhythm that matches only in the hour the clock skips (the last Sunday of March).
      {"TZ=Europe/Berlin * 2 25-31 3 */7",
       "schedule never fires: the clock skips every time it matches: * 2 25-31 3 */7"},
      {"CRON_TZ=Europe/Berlin */10 2 25-31 3 0,*/7",
       "schedule never fires: the clock skips every time it matches: */10 2 25-31 3 0,*/7"},
  };
  for (const Case& c : cases) {
    support::Result<std::unique_ptr<Schedule>> parsed = Parse(c.spec, nullptr);
    ASSERT_FALSE(parsed.ok()) << c.spec;
    EXPECT_EQ(parsed.status().message(), c.error) << c.spec;
  }
}

// The refusal of schedules that never fire rests on this: within one 400-year cycle every day a
// month can have falls on each weekday. Dates that come close to never are accepted and run.
TEST(CronParseTest, EveryDayOfTheYearFallsOnEachWeekdayWithinOneCycle) {
  std::set<std::tuple<unsigned, unsigned, unsigned>> seen;  // month, day, weekday
  for (date::sys_days day = date::year{2000} / 1 / 1; day < date::year{2400} / 1 / 1; day += date::days{1}) {
    const date::year_month_day ymd{day};
    seen.emplace(static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 date::weekday{day}.c_encoding());
  }
  EXPECT_EQ(seen.size(), 366u * 7);

  for (const char* spec : {"0 0 29 2 *", "0 0 29 2 */7", "0 0 31 4 1", "0 0 30 2 mon", "0 0 31 * *"}) {
    auto schedule = Parse(spec, nullptr);
    ASSERT_TRUE(schedule.ok()) << spec << ": " << schedule.status().message();
    EXPECT_NE((*schedule)->Next(At("2024-01-01T00:00:00+00:00")), std::nullopt) << spec;
  }
}

// Spellings that must give the same activations as a plain form.
TEST(CronParseTest, EquivalentSpellings) {
  struct Case {
    const char* spec;
    const char* same_as;
  };
  const Case cases[] = {
      {"0 9 * jan-MAR Mon-fri", "0 9 * 1-3 1-5"},
      {"0 9 * Jun,DEC sun,Sat", "0 9 * 6,12 0,6"},
      {"0 0 ? * SUN", "0 0 * * 0"},
      {"0 0 1 * ?", "0 0 1 * *"},
      {"30/10 * * * *", "30,40,50 * * * *"},
      {"1-10/3 * * * *", "1,4,7,10 * * * *"},
      {"*/20 */6 * * *", "0,20,40 0,6,12,18 * * *"},
      {"0 0 1 jan/3 *", "0 0 1 1,4,7,10 *"},
      {"  0\t9  * * *\n", "0 9 * * *"},
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
      {"TZ=UTC @daily", "0 0 * * *"},
      {"@every 1h30m", "@every 90m"},
      {"@every 1.5h", "@every 5400s"},
      {"@every 500ms", "@every 1s"},
      {"@every 1500ms", "@every 1s"},
      {"@every 0", "@every 1s"},
      {"@every 1\xC2\xB5s", "@every 1s"},
      {"@every 2000000us", "@every 2s"},
  };
  const TimePoint start = At("2024-01-01T00:00:00+00:00");
  for (const Case& c : cases) {
    auto a = Parse(c.spec, nullptr);
    auto b = Parse(c.same_as, nullptr);
    ASSERT_TRUE(a.ok()) << c.spec << ": " << a.status().message();
    ASSERT_TRUE(b.ok()) << c.same_as << ": " << b.status().message();
    std::optional<TimePoint> ta = start, tb = start;
    for (int i = 0; i < 40 && ta && tb; ++i) {
      ta = (*a)->Next(*ta);
      tb = (*b)->Next(*tb);
      ASSERT_EQ(Utc(ta), Utc(tb)) << c.spec << " vs " << c.same_as << ", activation " << i;
    }
  }
}

TEST(CronNextTest, Table) {
  struct Case {
    const char* spec;
    const char* local_zone;  // the zone that text without a prefix uses; "" is UTC
    const char* after;
    int after_ms;  // added to `after`
    std::vector<const char*> expected;  // each the activation after the previous one
  };
  const Case cases[] = {
      // Fields, steps, lists, names.
      {"*/15 * * * *", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-05-01T10:15:00+00:00", "2024-05-01T10:30:00+00:00", "2024-05-01T10:45:00+00:00",
        "2024-05-01T11:00:00+00:00"}},
      {"5-20/5 8 * * *", "", "2024-05-01T08:06:00+00:00", 0,
       {"2024-05-01T08:10:00+00:00", "2024-05-01T08:15:00+00:00", "2024-05-01T08:20:00+00:00",
        "2024-05-02T08:05:00+00:00"}},
      // A step past the field's span: the first value only (the step must not overflow).
      {"5/2147483647 * * * *", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-05-01T11:05:00+00:00", "2024-05-01T12:05:00+00:00"}},
      {"0 12 * FEB,mar tue", "", "2024-01-31T00:00:00+00:00", 0,
       {"2024-02-06T12:00:00+00:00", "2024-02-13T12:00:00+00:00", "2024-02-20T12:00:00+00:00",
        "2024-02-27T12:00:00+00:00", "2024-03-05T12:00:00+00:00"}},
      {"0 0 31 * *", "", "2024-04-01T00:00:00+00:00", 0,
       {"2024-05-31T00:00:00+00:00", "2024-07-31T00:00:00+00:00", "2024-08-31T00:00:00+00:00",
        "2024-10-31T00:00:00+00:00"}},
      // Strictly after, also from inside a second.
      {"0 0 * * *", "", "2024-05-01T00:00:00+00:00", 0, {"2024-05-02T00:00:00+00:00"}},
      {"* * * * *", "", "2024-05-01T10:00:59+00:00", 900,
       {"2024-05-01T10:01:00+00:00", "2024-05-01T10:02:00+00:00"}},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * 5", "", "2024-11-09T00:00:00+00:00", 0,
       {"2024-11-13T00:00:00+00:00", "2024-11-15T00:00:00+00:00", "2024-11-22T00:00:00+00:00",
        "2024-11-29T00:00:00+00:00", "2024-12-06T00:00:00+00:00", "2024-12-13T00:00:00+00:00"}},
      // Day of month starts with a wildcard: both must match (odd days that are Mondays).
      {"0 0 */2 * 1", "", "2024-11-01T00:00:00+00:00", 0,
       {"2024-11-11T00:00:00+00:00", "2024-11-25T00:00:00+00:00", "2024-12-09T00:00:00+00:00",
        "2024-12-23T00:00:00+00:00"}},
      // Dates that need years: 2100 has no 29 February, and a 29 February that is a Sunday
      // comes back after 28 or 40 years. Past 2262 a TimePoint holds no more.
      {"0 0 29 2 *", "", "2025-03-01T00:00:00+00:00", 0, {"2028-02-29T00:00:00+00:00"}},
      {"0 0 29 2 *", "", "2096-03-01T00:00:00+00:00", 0, {"2104-02-29T00:00:00+00:00"}},
      {"0 0 29 2 */7", "", "2024-01-01T00:00:00+00:00", 0,
       {"2032-02-29T00:00:00+00:00", "2060-02-29T00:00:00+00:00", "2088-02-29T00:00:00+00:00",
        "2128-02-29T00:00:00+00:00"}},
      {"30 2 29 2 */7", "Europe/Berlin", "2088-03-01T00:00:00+01:00", 0,
       {"2128-02-29T02:30:00+01:00"}},
      {"0 0 29 2 */7", "", "2252-03-01T00:00:00+00:00", 0, {}},
      {"0 0 30 2 mon", "", "2025-01-01T00:00:00+00:00", 0,
       {"2025-02-03T00:00:00+00:00", "2025-02-10T00:00:00+00:00"}},
      // Descriptors.
      {"@yearly", "", "2024-05-01T10:07:30+00:00", 0,
       {"2025-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"}},
      {"@monthly", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-06-01T00:00:00+00:00", "2024-07-01T00:00:00+00:00"}},
      {"@weekly", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-05-05T00:00:00+00:00", "2024-05-12T00:00:00+00:00"}},
      {"@daily", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-05-02T00:00:00+00:00", "2024-05-03T00:00:00+00:00"}},
      {"@hourly", "", "2024-05-01T10:07:30+00:00", 0,
       {"2024-05-01T11:00:00+00:00", "2024-05-01T12:00:00+00:00"}},
      // Intervals count whole seconds from the start's whole second, in any zone.
      {"@every 1h30m", "", "2024-05-01T10:07:30+00:00", 250,
       {"2024-05-01T11:37:30+00:00", "2024-05-01T13:07:30+00:00"}},
      {"@every 90s", "", "2024-05-01T10:07:30+00:00", 999,
       {"2024-05-01T10:09:00+00:00", "2024-05-01T10:10:30+00:00"}},
      {"@every 500ms", "", "2024-05-01T10:07:30+00:00", 250,
       {"2024-05-01T10:07:31+00:00", "2024-05-01T10:07:32+00:00"}},
      {"@every 1h", "Europe/Berlin", "2024-03-31T01:30:00+01:00", 0,
       {"2024-03-31T03:30:00+02:00", "2024-03-31T04:30:00+02:00"}},
      // Zones: the prefix wins over the local zone; without one the local zone counts.
      {"TZ=Asia/Tokyo 0 9 * * *", "", "2024-04-30T12:00:00+00:00", 0,
       {"2024-05-01T09:00:00+09:00", "2024-05-02T09:00:00+09:00"}},
      {"CRON_TZ=America/New_York 0 9 * * *", "Asia/Tokyo", "2024-05-01T00:00:00+00:00", 0,
       {"2024-05-01T09:00:00-04:00"}},
      {"0 9 * * *", "Asia/Tokyo", "2024-04-30T12:00:00+00:00", 0, {"2024-05-01T09:00:00+09:00"}},
      // Clock jumps forward (Berlin, 2024-03-31 02:00 -> 03:00). A named time in the gap fires
      // once at the jump; a rhythm skips the gap.
      {"30 2 * * *", "Europe/Berlin", "2024-03-30T12:00:00+01:00", 0,
       {"2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"}},
      {"CRON_TZ=Europe/Berlin 0,30 2 * * *", "", "2024-03-31T00:00:00+01:00", 0,
       {"2024-03-31T03:00:00+02:00", "2024-04-01T02:00:00+02:00"}},
      {"30 * * * *", "Europe/Berlin", "2024-03-31T01:00:00+01:00", 0,
       {"2024-03-31T01:30:00+01:00", "2024-03-31T03:30:00+02:00", "2024-03-31T04:30:00+02:00"}},
      {"*/30 2 * * *", "Europe/Berlin", "2024-03-30T23:00:00+01:00", 0,
       {"2024-04-01T02:00:00+02:00"}},
      // A wildcard anywhere in the minute list makes a rhythm.
      {"0,*/30 2 * * *", "Europe/Berlin", "2024-03-30T23:00:00+01:00", 0,
       {"2024-04-01T02:00:00+02:00"}},
      {"*/30,0 2 * * *", "Europe/Berlin", "2024-03-30T23:00:00+01:00", 0,
       {"2024-04-01T02:00:00+02:00"}},
      // The same days as a wall-clock appointment fire at the jump.
      {"30 2 25-31 3 */7", "Europe/Berlin", "2024-01-01T00:00:00+01:00", 0,
       {"2024-03-31T03:00:00+02:00", "2025-03-30T03:00:00+02:00"}},
      // Day of week with a wildcard element, first or last: the day of month decides alone.
      {"0 0 13 * *,5", "", "2024-11-09T00:00:00+00:00", 0,
       {"2024-11-13T00:00:00+00:00", "2024-12-13T00:00:00+00:00"}},
      {"0 0 13 * 5,*", "", "2024-11-09T00:00:00+00:00", 0,
       {"2024-11-13T00:00:00+00:00", "2024-12-13T00:00:00+00:00"}},
      // Clock goes back (Berlin, 2024-10-27 03:00 -> 02:00). A named time fires the first time
      // only, also when asked during the second pass; a rhythm fires in both passes.
      {"30 2 * * *", "Europe/Berlin", "2024-10-26T12:00:00+02:00", 0,
       {"2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
      {"30 2 * * *", "Europe/Berlin", "2024-10-27T02:10:00+01:00", 0,
       {"2024-10-28T02:30:00+01:00"}},
      {"30 * * * *", "Europe/Berlin", "2024-10-27T01:45:00+02:00", 0,
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00", "2024-10-27T03:30:00+01:00"}},
      // The same in New York (2024-03-10 02:00 -> 03:00, 2024-11-03 02:00 -> 01:00).
      {"0 2 * * *", "America/New_York", "2024-03-09T12:00:00-05:00", 0,
       {"2024-03-10T03:00:00-04:00", "2024-03-11T02:00:00-04:00"}},
      {"@daily", "America/New_York", "2024-03-09T12:00:00-05:00", 0,
       {"2024-03-10T00:00:00-05:00", "2024-03-11T00:00:00-04:00"}},
      {"15 1 * * *", "America/New_York", "2024-11-02T12:00:00-04:00", 0,
       {"2024-11-03T01:15:00-04:00", "2024-11-04T01:15:00-05:00"}},
      {"@hourly", "America/New_York", "2024-11-03T00:30:00-04:00", 0,
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00", "2024-11-03T02:00:00-05:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " in " + (*c.local_zone ? c.local_zone : "UTC") +
                 " after " + c.after);
    auto schedule = Parse(c.spec, ZoneNamed(c.local_zone));
    ASSERT_TRUE(schedule.ok()) << schedule.status().message();
    std::optional<TimePoint> t = At(c.after) + chrono::milliseconds{c.after_ms};
    for (const char* expected : c.expected) {
      t = (*schedule)->Next(*t);
      ASSERT_EQ(Utc(t), Utc(At(expected))) << "expected " << expected;
    }
    if (c.expected.empty()) {
      EXPECT_EQ(Utc((*schedule)->Next(*t)), "never");
    }
  }
}

// Sets $TZ (nullptr: unsets it) for the C library's local time, and puts the old value back.
class LocalTime {
 public:
  explicit LocalTime(const char* tz) {
    if (const char* saved = std::getenv("TZ"); saved != nullptr) old_ = saved;
    Set(tz);
  }
  ~LocalTime() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  static void Set(const char* tz) {
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_;
};

// Schedules without a prefix keep the C library's local time, whatever form $TZ takes, and
// zones keep their rules past the last change their files list (2037).
TEST(CronNextTest, LocalTimeIsTheCLibrarys) {
  const std::string copied = ::testing::TempDir() + "cron_test_localtime";
  {
    std::FILE* in = std::fopen("/usr/share/zoneinfo/Asia/Shanghai", "rb");
    std::FILE* out = std::fopen(copied.c_str(), "wb");
    ASSERT_TRUE(in && out);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
      std::fwrite(buffer, 1, n, out);
    }
    std::fclose(in);
    std::fclose(out);
  }
  const std::string path = ":" + copied;
  struct Case {
    const char* tz;
    const char* spec;
    const char* after;
    const char* expected;
    const char* described;
  };
  const Case cases[] = {
      {"Asia/Tokyo", "0 9 * * *", "2024-04-30T12:00:00+00:00", "2024-05-01T09:00:00+09:00",
       "TZ=Asia/Tokyo (JST, UTC+09:00)"},
      {"CST-8", "0 3 * * *", "2024-04-30T12:00:00+00:00", "2024-05-01T03:00:00+08:00",
       "TZ=CST-8 (CST, UTC+08:00)"},
      {"EST5EDT,M3.2.0,M11.1.0", "0 3 * * *", "2024-06-30T12:00:00+00:00",
       "2024-07-01T03:00:00-04:00", "TZ=EST5EDT,M3.2.0,M11.1.0 (EDT, UTC-04:00)"},
      {copied.c_str(), "0 3 * * *", "2024-04-30T12:00:00+00:00", "2024-05-01T03:00:00+08:00",
       nullptr},
      {path.c_str(), "0 3 * * *", "2024-04-30T12:00:00+00:00", "2024-05-01T03:00:00+08:00",
       nullptr},
      {"Europe/Berlin", "0 3 * * *", "2038-06-30T12:00:00+00:00", "2038-07-01T03:00:00+02:00",
       "TZ=Europe/Berlin (CEST, UTC+02:00)"},
      {"Europe/Berlin", "30 2 * * *", "2090-03-25T12:00:00+01:00", "2090-03-26T03:00:00+02:00",
       nullptr},
      {"Europe/Berlin", "30 * * * *", "2090-10-29T02:45:00+02:00", "2090-10-29T02:30:00+01:00",
       nullptr},
      {"Europe/Berlin", "TZ=America/New_York 0 3 * * *", "2038-06-30T12:00:00+00:00",
       "2038-07-01T03:00:00-04:00", nullptr},
      {"UTC", "CRON_TZ=Europe/Berlin 0 3 * * *", "2038-06-30T12:00:00+00:00",
       "2038-07-01T03:00:00+02:00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " with TZ=" + c.tz + " after " + c.after);
    LocalTime local(c.tz);
    auto schedule = Parse(c.spec);
    ASSERT_TRUE(schedule.ok()) << schedule.status().message();
    EXPECT_EQ(Utc((*schedule)->Next(At(c.after))), Utc(At(c.expected)));
    if (c.described != nullptr) {
      EXPECT_EQ(LocalZoneWatch(LocalZoneWatch::Options{}).Describe(At(c.after)), c.described);
    }
  }
  std::remove(copied.c_str());
}

// Both kinds of zone against the C library's own conversion, for every hour of years inside and
// past the listed changes, and the periods end exactly where the offset changes.
TEST(CronNextTest, ZonesAgreeWithLocaltime) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                           "America/Santiago", "Asia/Shanghai"}) {
    SCOPED_TRACE(name);
    LocalTime local(name);
    auto named = LoadZone(name);
    ASSERT_TRUE(named.ok()) << named.status().message();
    for (int year : {2024, 2038, 2100}) {
      int disagree = 0;
      const date::sys_seconds begin = date::sys_days{date::year{year} / 1 / 1};
      const date::sys_seconds end = date::sys_days{date::year{year + 1} / 1 / 1};
      for (date::sys_seconds t = begin; t < end; t += chrono::hours{1}) {
        const std::time_t at = t.time_since_epoch().count();
        std::tm tm{};
        ASSERT_NE(localtime_r(&at, &tm), nullptr);
        disagree += (*named)->PeriodAt(t).offset.count() != tm.tm_gmtoff;
      }
      EXPECT_EQ(disagree, 0) << year;
      // Each change of the year, found by walking either zone's periods.
      for (const std::shared_ptr<const Zone>& zone : {*named, LocalZone()}) {
        std::vector<date::sys_seconds> changes;
        for (date::sys_seconds t = begin; t < end;) {
          const Zone::Period period = zone->PeriodAt(t);
          ASSERT_GT(period.end, t);
          ASSERT_LE(period.begin, t);
          if (period.end < end && zone->PeriodAt(period.end).offset != period.offset) {
            changes.push_back(period.end);
          }
          t = period.end;
        }
        for (date::sys_seconds change : changes) {
          const std::time_t before = (change - chrono::seconds{1}).time_since_epoch().count();
          const std::time_t at = change.time_since_epoch().count();
          std::tm a{}, b{};
          localtime_r(&before, &a);
          localtime_r(&at, &b);
          EXPECT_NE(a.tm_gmtoff, b.tm_gmtoff) << zone->Name() << " " << Utc(TimePoint{change});
        }
        if (std::string(name) == "Europe/Berlin") {
          EXPECT_EQ(changes.size(), 2u) << zone->Name() << " " << year;
        }
      }
    }
  }
}

// A directory standing for /etc, with the zone file `localtime` in it, which the C library reads
// while the object lives: $TZ names it. The library reads a file that $TZ names again only when
// $TZ changes, so the watch's way to have it read again (tzset() for /etc/localtime) is here to
// set $TZ to a rule and back.
class ZoneDir {
 public:
  // The file starts as a copy of `zone`.
  explicit ZoneDir(const std::string& zone) {
    std::string dir = ::testing::TempDir() + "cron_test_zone_XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = dir_ + "/localtime";
    Copy(zone);
    local_.emplace((":" + path_).c_str());
  }
  ~ZoneDir() {
    local_.reset();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  LocalZoneWatch::Options Options() const {
    return {.path = path_, .use_tz = false, .reload = [path = path_] {
              setenv("TZ", "UTC0", 1);
              tzset();
              setenv("TZ", (":" + path).c_str(), 1);
              tzset();
            }};
  }

  // A link to the zone, put in place at once, as timedatectl does.
  void Link(const std::string& zone) {
    const std::string made = dir_ + "/new";
    ASSERT_EQ(symlink(("/usr/share/zoneinfo/" + zone).c_str(), made.c_str()), 0);
    ASSERT_EQ(std::rename(made.c_str(), path_.c_str()), 0);
  }

  // A copy of the zone, written under another name and moved into place.
  void Copy(const std::string& zone) {
    const std::string made = dir_ + "/new";
    std::filesystem::copy_file("/usr/share/zoneinfo/" + zone, made);
    ASSERT_EQ(std::rename(made.c_str(), path_.c_str()), 0);
  }

  // A copy of the zone written over the file in place, a second after the file's last change (as a
  // later copy would be).
  void CopyInPlace(const std::string& zone) {
    struct stat old {};
    ASSERT_EQ(stat(path_.c_str(), &old), 0);
    std::ifstream in("/usr/share/zoneinfo/" + zone, std::ios::binary);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << in.rdbuf();
    const timespec times[2] = {old.st_atim, {old.st_mtim.tv_sec + 1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(stat(path_.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, old.st_ino);
  }

  void Remove() { ASSERT_EQ(unlink(path_.c_str()), 0); }

 private:
  std::string dir_;
  std::string path_;
  std::optional<LocalTime> local_;
};

// The C library's offset from UTC at `t`, in hours.
double OffsetHours(TimePoint t) {
  const std::time_t at = chrono::system_clock::to_time_t(t);
  std::tm tm{};
  EXPECT_NE(localtime_r(&at, &tm), nullptr);
  return static_cast<double>(tm.tm_gmtoff) / 3600;
}

// A zone set after start, in each way a tool sets it, is noticed at the next look, read by the C
// library (so the log's times follow) and said once, named as the user knows it. A zone that
// cannot be read is UTC, and a warning says why.
TEST(CronLocalZoneTest, EachNewZoneIsReadAgainAndSaidOnce) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  ZoneDir dir("Etc/UTC");
  const std::string& path = dir.path();
  testing_support::LogCapture log;
  LocalZoneWatch watch(dir.Options());
  const TimePoint now = At("2026-12-17T18:59:00+00:00");
  std::string described = watch.Describe(now);
  EXPECT_EQ(described, path + " with rule UTC0 (UTC, UTC+00:00)");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string described;
    double offset_hours;
  };
  const Step steps[] = {
      {"a link", [&] { dir.Link("Asia/Shanghai"); }, "Asia/Shanghai (CST, UTC+08:00)", 8},
      {"a copy moved into place", [&] { dir.Copy("Europe/Berlin"); },
       path + " with rule CET-1CEST,M3.5.0,M10.5.0/3 (CET, UTC+01:00)", 1},
      {"a copy written in place", [&] { dir.CopyInPlace("Asia/Kolkata"); },
       path + " with rule IST-5:30 (IST, UTC+05:30)", 5.5},
      {"removed", [&] { dir.Remove(); }, "UTC (open " + path + ": No such file or directory)", 0},
      {"a link to no zone", [&] { dir.Link("Asia/Nowhere"); },
       "UTC (" + path + " links to /usr/share/zoneinfo/Asia/Nowhere: open " + path +
           ": No such file or directory)",
       0},
      {"a link again", [&] { dir.Link("America/New_York"); }, "America/New_York (EST, UTC-05:00)",
       -5},
  };
  uint64_t changes = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(watch.Look(now), changes);
    step.change();
    EXPECT_EQ(watch.Look(now), ++changes);
    EXPECT_EQ(watch.Look(now), changes);
    EXPECT_EQ(watch.Describe(now), step.described);
    EXPECT_EQ(OffsetHours(now), step.offset_hours);
    const char* level = step.offset_hours == 0 ? "[WARN]" : "[INFO]";
    EXPECT_EQ(log.Count(fmt::format("{} Cron local time zone changed: {} -> {} ", level, described,
                                    step.described)),
              1)
        << log.Text();
    described = step.described;
  }
  EXPECT_EQ(log.Count("Cron local time zone changed"), static_cast<int>(std::size(steps)));
}

// What the daemon says of its zone at start; a zone file that cannot be read, or $TZ that names no
// zone file and is no rule, leaves the C library in UTC, which a warning says.
TEST(CronLocalZoneTest, AZoneThatCannotBeReadIsAWarningAtStartThatNamesUtc) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  ZoneDir dir("Europe/Berlin");
  const std::string& path = dir.path();
  struct Case {
    const char* tz;  // nullptr: $TZ does not name the zone; `change` sets the file up
    std::function<void()> change;
    std::string said;
    double offset_hours;
  };
  const Case cases[] = {
      {"Asia/Shanghai", nullptr, "[INFO] Cron local time zone: TZ=Asia/Shanghai (CST, UTC+08:00) ",
       8},
      {":Asia/Tokyo", nullptr, "[INFO] Cron local time zone: TZ=:Asia/Tokyo (JST, UTC+09:00) ", 9},
      {"CST-8", nullptr, "[INFO] Cron local time zone: TZ=CST-8 (CST, UTC+08:00) ", 8},
      {"<+0330>-3:30", nullptr,
       "[INFO] Cron local time zone: TZ=<+0330>-3:30 (+0330, UTC+03:30) ", 3.5},
      {"", nullptr, "[INFO] Cron local time zone: TZ= (UTC, UTC+00:00) ", 0},
      {"Asia/Shangai", nullptr,
       "[WARN] Cron local time zone: TZ=Asia/Shangai names no zone file and is no rule: UTC is "
       "used instead ",
       0},
      {"Shanghai", nullptr,
       "[WARN] Cron local time zone: TZ=Shanghai names no zone file and is no rule: UTC is used "
       "instead ",
       0},
      {"XY-8", nullptr,
       "[WARN] Cron local time zone: TZ=XY-8 names no zone file and is no rule: UTC is used "
       "instead ",
       0},
      {":/nonexistent/zone", nullptr,
       "[WARN] Cron local time zone: TZ=:/nonexistent/zone names no zone file and is no rule: UTC "
       "is used instead ",
       0},
      {nullptr, [&] { dir.Link("Europe/Berlin"); },
       "[INFO] Cron local time zone: Europe/Berlin (CET, UTC+01:00) ", 1},
      {nullptr, [&] { dir.Remove(); },
       "[WARN] Cron local time zone: open " + path +
           ": No such file or directory: UTC is used instead ",
       0},
      {nullptr,
       [&] {
         std::ofstream(path) << "Europe/Berlin\n";
       },
       "[WARN] Cron local time zone: " + path + " is no zone file: UTC is used instead ", 0},
  };
  const TimePoint now = At("2026-12-17T18:59:00+00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::optional<LocalTime> local;
    LocalZoneWatch::Options options = dir.Options();
    if (c.tz != nullptr) {
      local.emplace(c.tz);
      options = {.path = path + ".absent", .use_tz = true, .reload = nullptr};
    } else {
      c.change();
    }
    testing_support::LogCapture log;
    LocalZoneWatch(options).LogAtStart(now);
    EXPECT_EQ(log.Count(c.said), 1) << log.Text();
    EXPECT_EQ(OffsetHours(now), c.offset_hours);
  }
}

// Time stands still until a test sets it. The scheduler polls while it waits, so it notices a
// new time within a millisecond of real time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint now) : now_(now) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    std::unique_lock<std::mutex> guard(mu_);
    ++waits_;
    deadline_ = deadline;
    changed_.notify_all();
    if (now_ >= deadline && !held_) return;
    do {
      holding_ = held_;
      changed_.notify_all();
      guard.unlock();
      cv.wait_for(lock, 1ms);
      guard.lock();
    } while (held_);
    holding_ = false;
  }

  // Keeps the scheduler in its wait until Release(), so that whatever changes meanwhile it sees
  // at one look. Returns once it is kept.
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return holding_; }));
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }

  void Set(TimePoint now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

  // Whether the scheduler comes to wait for `deadline` within a few seconds of real time.
  bool AwaitDeadline(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return deadline_ == deadline; });
  }

  // Returns once the scheduler has gone round its loop after this call; so it has seen the
  // current time.
  void Settle() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = waits_ + 2;
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return waits_ >= target; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::optional<TimePoint> deadline_;  // of the latest wait
  uint64_t waits_ = 0;
  bool held_ = false;     // Hold() is in force
  bool holding_ = false;  // the scheduler is kept in its wait
};

// A job whose runs block until released and record the thread they ran on.
class BlockingJob {
 public:
  std::function<void()> Func() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++started_;
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      ++finished_;
    };
  }

  bool AwaitStarted(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= count; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  bool released_ = false;
  std::set<std::thread::id> threads_;
};

TEST(CronSchedulerTest, EachRunOnItsOwnThreadAndABusyRunDoesNotHoldBackTheNext) {
  FakeClock clock(At("2024-05-01T10:00:00+00:00") + 500ms);
  BlockingJob job;
  {
    Scheduler scheduler(clock);
    ASSERT_EQ(*scheduler.AddFunc("@every 1m", job.Func()), 1);
    scheduler.Start();
    ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:01:00+00:00")));

    clock.Set(At("2024-05-01T10:01:00+00:00"));
    ASSERT_TRUE(job.AwaitStarted(1));
    ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:02:00+00:00")));

    // The first run is still blocked; the second starts on time beside it.
    clock.Set(At("2024-05-01T10:02:00+00:00"));
    ASSERT_TRUE(job.AwaitStarted(2));
    ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:03:00+00:00")));
    EXPECT_EQ(job.finished(), 0);
    const std::set<std::thread::id> threads = job.threads();
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    job.Release();
  }
  EXPECT_EQ(job.finished(), 2);
}

TEST(CronSchedulerTest, FiresOnScheduleOnceEvenWhenLate) {
  FakeClock clock(At("2024-05-01T10:03:10+00:00"));
  BlockingJob a, b;
  a.Release();
  b.Release();
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("TZ=UTC */5 * * * *", a.Func()).ok());
  ASSERT_TRUE(scheduler.AddFunc("TZ=Europe/Berlin 5,10,15,20 12 * * *", b.Func()).ok());
  scheduler.Start();
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:05:00+00:00")));

  // Runs start on threads of their own, so "none" and "only one" are checked after a pause.
  auto pause = [] { std::this_thread::sleep_for(20ms); };

  clock.Set(At("2024-05-01T10:04:59+00:00"));
  clock.Settle();
  pause();
  EXPECT_EQ(a.started(), 0);

  // Both jobs are due at 10:05 UTC (12:05 in Berlin).
  clock.Set(At("2024-05-01T10:05:00+00:00"));
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:10:00+00:00")));
  ASSERT_TRUE(a.AwaitStarted(1));
  ASSERT_TRUE(b.AwaitStarted(1));

  // Waking late runs each job once and goes on from the present.
  clock.Set(At("2024-05-01T10:17:30+00:00"));
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:20:00+00:00")));
  ASSERT_TRUE(a.AwaitStarted(2));
  ASSERT_TRUE(b.AwaitStarted(2));
  pause();
  EXPECT_EQ(a.started(), 2);
  EXPECT_EQ(b.started(), 2);
}

// The wall clock may be set while the scheduler waits: back by hand, back by NTP on a board that
// started with a time far ahead, or forward. After a step back every job runs on its schedule in
// the new time; a step forward gives each job one run, not one for every activation it passed.
TEST(CronSchedulerTest, RunsOnScheduleAfterTheClockIsSet) {
  struct Case {
    const char* name;
    const char* spec;
    const char* start;  // the clock when the scheduler starts
    const char* set_to;  // what the clock is then set to
    int runs_at_once;    // runs the setting itself brings
    const char* next;    // the activation waited for afterwards
    int minutes;         // the clock then goes on half a minute at a time for this long
    int runs_later;      // runs in those minutes
  };
  const Case cases[] = {
      {"every minute, set back an hour", "@every 1m", "2024-05-01T10:00:00+00:00",
       "2024-05-01T09:00:30+00:00", 0, "2024-05-01T09:01:30+00:00", 50, 50},
      {"five-minute schedule, a board a year ahead corrected", "TZ=UTC */5 * * * *",
       "2026-05-01T10:03:10+00:00", "2025-05-01T10:07:00+00:00", 0, "2025-05-01T10:10:00+00:00",
       60, 12},
      {"every minute, set forward an hour", "@every 1m", "2024-05-01T10:00:00+00:00",
       "2024-05-01T11:00:30+00:00", 1, "2024-05-01T11:01:30+00:00", 5, 5},
      {"five-minute schedule, set forward a year", "TZ=UTC */5 * * * *",
       "2025-05-01T10:07:00+00:00", "2026-05-01T10:03:10+00:00", 1, "2026-05-01T10:05:00+00:00",
       10, 2},
  };
  // One case; returns at its first failure, and the next case runs.
  auto check = [](const Case& c) {
    FakeClock clock(At(c.start));
    BlockingJob job;
    job.Release();
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddFunc(c.spec, job.Func()).ok());
    scheduler.Start();
    clock.Settle();

    clock.Set(At(c.set_to));
    EXPECT_TRUE(clock.AwaitDeadline(At(c.next)));
    ASSERT_TRUE(job.AwaitStarted(c.runs_at_once));
    std::this_thread::sleep_for(20ms);  // runs start on threads of their own
    EXPECT_EQ(job.started(), c.runs_at_once);

    // Steps shorter than the intervals, as time passes between two looks of the scheduler.
    for (int step = 1; step <= 2 * c.minutes; ++step) {
      clock.Set(At(c.set_to) + step * 30s);
      clock.Settle();
    }
    const int runs = c.runs_at_once + c.runs_later;
    ASSERT_TRUE(job.AwaitStarted(runs)) << job.started() << " runs";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(job.started(), runs);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The local zone may be set while the scheduler waits (a robot is configured after it is
// installed): schedules in local time follow it, from the look before the change, so that a run
// that the new zone had due since then runs at once; an interval keeps its time.
TEST(CronSchedulerTest, FollowsTheLocalZoneSetWhileItWaits) {
  struct Case {
    const char* name;
    const char* spec;
    const char* from;    // the zone file at start, a copy
    const char* to;      // the zone the file is then made a link to
    bool at_one_look;    // the scheduler sees the new time and the new zone at one look, or
                         // else the new time before the new zone
    const char* set_to;  // the clock when the zone changes
    int runs;            // runs the change brings
    const char* next;    // the activation waited for afterwards
  };
  const Case cases[] = {
      {"a zone ahead", "0 3 * * *", "Etc/UTC", "Asia/Shanghai", false, "2026-12-17T18:59:00+00:00",
       0, "2026-12-17T19:00:00+00:00"},
      {"a zone behind", "0 3 * * *", "Asia/Shanghai", "Etc/UTC", false,
       "2026-12-17T18:59:00+00:00", 0, "2026-12-18T03:00:00+00:00"},
      {"seen after the new zone's time", "0 3 * * *", "Etc/UTC", "Asia/Shanghai", true,
       "2026-12-17T19:00:30+00:00", 1, "2026-12-18T19:00:00+00:00"},
      {"an interval", "@every 1h", "Etc/UTC", "Asia/Shanghai", false, "2026-12-17T18:59:00+00:00",
       0, "2026-12-17T19:58:50+00:00"},
  };
  auto check = [](const Case& c) {
    ZoneDir dir(c.from);
    LocalZoneWatch watch(dir.Options());
    FakeClock clock(At("2026-12-17T18:58:50+00:00"));
    BlockingJob job;
    job.Release();
    Scheduler scheduler(clock, watch);
    ASSERT_TRUE(scheduler.AddFunc(c.spec, job.Func()).ok());
    scheduler.Start();
    clock.Settle();

    if (c.at_one_look) clock.Hold();
    clock.Set(At(c.set_to));
    if (!c.at_one_look) clock.Settle();
    dir.Link(c.to);
    if (c.at_one_look) clock.Release();
    clock.Settle();
    EXPECT_TRUE(clock.AwaitDeadline(At(c.next)));
    ASSERT_TRUE(job.AwaitStarted(c.runs));
    std::this_thread::sleep_for(20ms);  // runs start on threads of their own
    EXPECT_EQ(job.started(), c.runs);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Neither the scheduling thread nor a run's thread that the system refuses ends the process: a
// start without a thread fails and may be tried again, a run without one is skipped and logged,
// and the next run comes on time.
TEST(CronSchedulerTest, ThreadsTheSystemRefuses) {
  FakeClock clock(At("2024-05-01T10:00:00+00:00"));
  BlockingJob job;
  job.Release();
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("@every 1m", job.Func()).ok());

  support::FailThreadStarts(1);
  const support::Status refused = scheduler.Start();
  support::FailThreadStarts(0, 0);  // ended here should the start not have asked for a thread
  EXPECT_EQ(refused.code(), support::Code::kResourceExhausted);
  EXPECT_EQ(refused.message(), "no thread left for the scheduler");

  ASSERT_TRUE(scheduler.Start().ok());
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:01:00+00:00")));
  support::FailThreadStarts(1);
  ::testing::internal::CaptureStderr();
  clock.Set(At("2024-05-01T10:01:00+00:00"));
  const bool went_on = clock.AwaitDeadline(At("2024-05-01T10:02:00+00:00"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  support::FailThreadStarts(0, 0);
  ASSERT_TRUE(went_on);
  EXPECT_EQ(job.started(), 0);
  if (!support::log::GetLogger().journal_mode()) {
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "[ERROR] cron: no thread left for a run of job 1: the run is skipped"));
  }

  clock.Set(At("2024-05-01T10:02:00+00:00"));
  EXPECT_TRUE(job.AwaitStarted(1));
}

// The real clock's waits count steady time and end within their longest wait, however far away the
// wall-clock time waited for is; so a clock set back is seen within that time.
TEST(CronClockTest, SystemClockWaitsEndWithinTheLongestWait) {
  std::unique_ptr<Clock> clock = NewSystemClock(10ms);
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    clock->WaitUntil(cv, lock, clock->Now() + 1h);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return returned; }));
  }
  // A wait that did not end is ended here (notifying may take a few rounds if it sleeps again).
  while (true) {
    std::lock_guard<std::mutex> lock(mu);
    if (returned) break;
    cv.notify_all();
  }
  waiter.join();
}

TEST(CronSchedulerTest, AddFuncIdsErrorsAndAddingWhileRunning) {
  FakeClock clock(At("2024-05-01T10:00:00+00:00"));
  Scheduler scheduler(clock);
  EXPECT_EQ(*scheduler.AddFunc("@every 1h", [] {}), 1);
  scheduler.Start();
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T11:00:00+00:00")));

  // An earlier activation added while running shortens the wait.
  EXPECT_EQ(*scheduler.AddFunc("TZ=UTC 30 10 * * *", [] {}), 2);
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:30:00+00:00")));

  struct Case {
    const char* spec;
    std::function<void()> job;
    const char* error;
  };
  const Case cases[] = {
      {"", [] {}, "empty spec string"},
      {"* * * *", [] {}, "expected exactly 5 fields, found 4: * * * *"},
      {"@every 1h", nullptr, "empty job"},
      {"0 0 31 4 *", [] {}, "schedule never fires: no date matches its day and month fields: 0 0 31 4 *"},
  };
  for (const Case& c : cases) {
    support::Result<int> id = scheduler.AddFunc(c.spec, c.job);
    ASSERT_FALSE(id.ok()) << c.spec;
    EXPECT_EQ(id.status().message(), c.error);
  }
  EXPECT_EQ(*scheduler.AddFunc("@daily", [] {}), 3);
}

TEST(CronSchedulerTest, StopIsPromptAndTheDestructorWaitsForRuns) {
  FakeClock clock(At("2024-05-01T10:00:00+00:00"));
  BlockingJob job;
  auto scheduler = std::make_unique<Scheduler>(clock);
  ASSERT_TRUE(scheduler->AddFunc("@every 1s", job.Func()).ok());
  scheduler->Start();
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:00:01+00:00")));
  clock.Set(At("2024-05-01T10:00:01+00:00"));
  ASSERT_TRUE(job.AwaitStarted(1));

  // Returns although a run is busy; nothing starts afterwards.
  scheduler->Stop();
  clock.Set(At("2024-05-01T11:00:00+00:00"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.started(), 1);

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    job.Release();
  });
  scheduler.reset();
  EXPECT_EQ(job.finished(), 1);
  releaser.join();
}

TEST(CronSchedulerTest, RestartsAfterStop) {
  FakeClock clock(At("2024-05-01T10:00:00+00:00"));
  BlockingJob job;
  job.Release();
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("@every 10s", job.Func()).ok());
  scheduler.Start();
  scheduler.Stop();
  clock.Set(At("2024-05-01T10:05:03+00:00"));
  scheduler.Start();
  // Counted from the new start: nothing is due at once.
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:05:13+00:00")));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.started(), 0);
  clock.Set(At("2024-05-01T10:05:13+00:00"));
  ASSERT_TRUE(job.AwaitStarted(1));
  ASSERT_TRUE(clock.AwaitDeadline(At("2024-05-01T10:05:23+00:00")));
}

}  // namespace
}  // namespace sysservd::cron
