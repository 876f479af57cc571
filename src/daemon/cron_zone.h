// Cron: time zones as schedules see them. A zone is read as periods of constant offset from UTC:
// an IANA zone that schedule text names (LoadZone), or the C library's local time (LocalZone),
// which a LocalZoneWatch keeps in step with the zone set while the process runs.

#ifndef SYSSERVD_DAEMON_CRON_ZONE_H_
#define SYSSERVD_DAEMON_CRON_ZONE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <date/date.h>

#include "support/status.h"

namespace sysservd::cron {

using TimePoint = std::chrono::system_clock::time_point;

// A time zone, as periods of constant offset from UTC. Immutable, so it may be asked from any
// thread.
class Zone {
 public:
  struct Period {
    date::sys_seconds begin;       // inclusive
    date::sys_seconds end;         // exclusive
    std::chrono::seconds offset;   // local time minus UTC
  };

  virtual ~Zone() = default;

  // Ends of the time-zone database's periods; also the one period of UTC.
  static constexpr date::sys_seconds kFarPast = date::sys_days{date::year::min() / 1 / 1};
  static constexpr date::sys_seconds kFarFuture = date::sys_days{date::year::max() / 12 / 31};

  // The period holding `t`. A zone may cut a long period into pieces of the same offset, and may
  // give a `begin` later than the period's real start when that lies over a day before `t`.
  virtual Period PeriodAt(date::sys_seconds t) const = 0;

  // How the log names the zone: "Europe/Berlin"; "local time" for the C library's.
  virtual std::string Name() const = 0;
};

// The IANA zone `name` (such as "Europe/Berlin"), or the error "unknown time zone <name>".
support::Result<std::shared_ptr<const Zone>> LoadZone(const std::string& name);

// The C library's local time, as it is when asked: a LocalZoneWatch that has the library read a
// new zone moves it along.
std::shared_ptr<const Zone> LocalZone();

// Follows the local time zone while the process runs. The C library reads the zone once, and
// localtime_r never reads it again; Look() notices a new zone file (a link set to another zone, a
// file copied over it) and has the library read it again, so that the log's times and the
// schedules in local time follow it. A file is new when its device, inode or modification time
// (in seconds) differ, or, for a link, its target: the C library tells files apart by the first
// three, so a file copied in place within the second of the last change, or with its times kept
// from a file as old as the one it replaces (cp -p of two zone files of one package), goes
// unnoticed by both. With $TZ set the zone is what $TZ says, for the life of the process.
//
// Zones are named as users know them: "TZ=<value>" when $TZ names it; a link by the zone it points
// at (its target after "zoneinfo/": "Asia/Shanghai"); a copied file by the rule it gives for the
// times past its listed changes ("/etc/localtime with rule CST-8"). A zone that cannot be read is
// "UTC" with the reason, as the C library then keeps UTC: a missing or unreadable file, a file that
// is no zone file, $TZ that names no zone file and is no rule ("Asia/Shangai").
//
// Thread-safe; the C library's readers (localtime_r) may go on while it reads the zone again.
class LocalZoneWatch {
 public:
  struct Options {
    std::string path = "/etc/localtime";  // the zone file, unless $TZ names the zone
    bool use_tz = true;                    // whether $TZ, when set, names the zone
    std::function<void()> reload;          // has the C library read the zone again; nullptr: tzset
  };

  // Looks at the zone a first time, and has the C library read it.
  explicit LocalZoneWatch(Options options);
  LocalZoneWatch(const LocalZoneWatch&) = delete;
  LocalZoneWatch& operator=(const LocalZoneWatch&) = delete;

  // Looks at the zone. When it has changed since the last look, has the C library read it again
  // and logs "Cron local time zone changed: <old> -> <new>", each described as Describe() does (a
  // warning when the new zone cannot be read, info otherwise). Returns the number of changes seen
  // so far.
  uint64_t Look(TimePoint now);

  // The zone of the last look with what it shows at `now`: "Asia/Shanghai (CST, UTC+08:00)",
  // "UTC (open /etc/localtime: No such file or directory)".
  std::string Describe(TimePoint now);

  // The local time that the zone of the last look shows at `now`, to the second.
  date::local_seconds LocalTime(TimePoint now);

  // Logs the zone as the daemon starts with it: "Cron local time zone: <Describe(now)>" at info,
  // or, when the zone cannot be read, a warning that names the reason and says that UTC is used.
  void LogAtStart(TimePoint now);

 private:
  // What the zone is read from; a change of any part is a new zone.
  struct Identity {
    std::optional<std::string> tz;  // $TZ, when it names the zone
    std::string target;             // what the zone file links to; empty when it is no link
    int error = 0;                  // errno of stat() on the zone file; 0 when it succeeded
    uint64_t device = 0;            // the zone file's device, inode and modification time
    uint64_t inode = 0;
    int64_t modified = 0;
    bool operator==(const Identity&) const = default;
  };

  // The zone's identity now.
  Identity Identify() const;
  // Sets name_ and problem_ for identity_, reading the zone file.
  void Name();
  // The zone as Describe() gives it, with `shown` for what it shows.
  std::string DescribeLocked(const std::string& shown) const;

  Options options_;        // its reload filled in
  std::mutex mu_;
  Identity identity_;      // as of the last look
  std::string name_;       // the zone as users know it
  std::string problem_;    // why the zone cannot be read (and UTC is used); empty when it can
  std::string shown_;      // what the zone showed at the last look: "CST, UTC+08:00"
  uint64_t changes_ = 0;   // changes seen
};

// The process's local zone: $TZ, or else /etc/localtime. Made, and looked at first, on first use.
LocalZoneWatch& SystemLocalZone();

}  // namespace sysservd::cron

#endif  // SYSSERVD_DAEMON_CRON_ZONE_H_
