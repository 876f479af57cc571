// Helpers of the cron tests: instants written as text, and the C library's local zone set for a
// test (by $TZ, or by a zone file a test changes as tools change /etc/localtime).

#ifndef SYSSERVD_DAEMON_CRON_TESTING_H_
#define SYSSERVD_DAEMON_CRON_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <date/date.h>
#include <gtest/gtest.h>

#include "daemon/cron_zone.h"

namespace sysservd::cron {

// "2024-03-31T03:00:00+02:00" as an instant.
inline TimePoint At(const std::string& text) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh,
                  &om) != 9) {
    ADD_FAILURE() << "bad time text " << text;
    return {};
  }
  const auto offset = std::chrono::hours{oh} + std::chrono::minutes{om};
  const date::sys_seconds local_as_utc =
      date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
      std::chrono::seconds{s};
  return local_as_utc - (sign == '-' ? -offset : offset);
}

inline std::string Utc(std::optional<TimePoint> t) {
  if (!t) return "never";
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(*t));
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

}  // namespace sysservd::cron

#endif  // SYSSERVD_DAEMON_CRON_TESTING_H_
