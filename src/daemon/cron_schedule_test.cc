#include "daemon/cron_schedule.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/cron_testing.h"

namespace sysservd::cron {
namespace {

namespace chrono = std::chrono;

// "" stands for UTC without the zone database.
std::shared_ptr<const Zone> ZoneNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  auto zone = LoadZone(name);
  EXPECT_TRUE(zone.ok()) << zone.status().message();
  return zone.ok() ? *zone : nullptr;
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

}  // namespace
}  // namespace sysservd::cron
