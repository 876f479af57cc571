#include "daemon/cron_zone.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/cron_schedule.h"
#include "daemon/cron_testing.h"
#include "support/log.h"
#include "support/log_capture.h"

namespace sysservd::cron {
namespace {

namespace chrono = std::chrono;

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

}  // namespace
}  // namespace sysservd::cron
