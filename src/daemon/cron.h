// Cron: schedules written as cron text, and a Scheduler that runs jobs on them.
//
// Accepted schedule text (surrounding blanks are ignored):
//
//   [TZ=<zone> | CRON_TZ=<zone>] <minute> <hour> <day of month> <month> <day of week>
//   [TZ=<zone> | CRON_TZ=<zone>] @yearly | @annually | @monthly | @weekly | @daily | @midnight
//                                 | @hourly | @every <duration>
//
// Fields are separated by blanks. Each is a comma list of `*`, `n`, `a-b`, `*/s`, `a-b/s` or
// `a/s` (from a to the field's maximum), with s > 0. Bounds: minute 0-59, hour 0-23, day of
// month 1-31, month 1-12 or JAN-DEC, day of week 0-6 (0 is Sunday) or SUN-SAT; names ignore
// letter case. `?` is another spelling of `*`, meant for the two day fields. When both day fields
// are restricted (neither has an element `*` or `?`, with or without a step, wherever it stands
// in the list) a day matches if either field matches; otherwise it must match both, so
// "0 0 13 * 5" fires on every 13th and every Friday, and "0 0 13 * *,5" on every 13th.
//
// Five-field schedules are evaluated in the IANA zone of the prefix, or else in the local time of
// the C library (the one the log shows): $TZ, be it a zone name, a path or a POSIX rule such as
// "CST-8", or /etc/localtime without it. Either way a zone's rules past the last change its file
// lists (2037) count. The local zone may be set while the Scheduler runs (a robot is configured
// after it has been installed): the Scheduler looks at it each time it wakes, at least once a
// minute (LocalZoneWatch), and a schedule in local time then computes its next run again in the
// new zone, from the look before, so that a run the new zone had due since then is not lost.
// A schedule that no date can match ("0 0 30 2 *", "0 0 31 4 *", "0 0 31 4 */7") is refused:
// it would never fire. So is a rhythm (below) whose every matching time lies in hours the clock
// skips ("* 2 25-31 3 */7" in Europe/Berlin): at start it has no run within 400 years. Any other
// one fires again within one 400-year cycle of the calendar (a zone's rules repeat with it), and
// that is how far ahead its next run is searched for.
//
// Daylight-saving changes. A schedule that names its hour and its minute (neither field has a
// wildcard element, e.g. "30 2 * * *" or @daily) is a wall-clock appointment: each matching local
// time fires once. A time the clock skips fires at the moment of the jump, so the day's run is
// not lost; a time the clock shows twice fires the first time only, so it does not run twice. A
// schedule with a wildcard minute or hour (e.g. "*/15 * * * *" or @hourly) is a rhythm: it fires
// whenever the clock shows a matching time, so a skipped hour has no runs and a repeated hour has
// its runs twice, keeping the spacing in real time.
//
// "@every <duration>" fires at a fixed interval regardless of zones: a sequence of decimal
// numbers, each with an optional fraction and a unit of ns, us (or µs), ms, s, m or h, as in
// "1h30m", "90s", "1.5h". The interval counts whole seconds (a fraction of a second is dropped)
// and is at least one second; the first run comes one interval after the scheduler's start,
// counted from the start's whole second.
//
// The wall clock may be set while the Scheduler waits (by hand, or by NTP correcting a board that
// started with a time far ahead). The Scheduler asks each schedule again from the present time at
// least once a minute and keeps the earlier of the two answers, so a clock set back brings the
// next run back with it: a five-minute schedule runs within five minutes of the new time, and an
// interval counts again from the new time. A time that has had its run runs again when the clock,
// set back, shows it again. A clock set forward past activations gives each job one run, not one
// for each activation it passed.

#ifndef SYSSERVD_DAEMON_CRON_H_
#define SYSSERVD_DAEMON_CRON_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/date.h>

#include "support/status.h"

namespace sysservd::cron {

using TimePoint = std::chrono::system_clock::time_point;

// When a job runs. Immutable after parsing, so one Schedule may be asked from any thread.
class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first activation strictly after `after`, on a whole second; nullopt when there is none
  // (no matching time within 400 years, or beyond what a TimePoint can hold).
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;

  // Whether its activations are local times of the local zone (five fields without a zone
  // prefix), so that they move when the zone changes.
  virtual bool InLocalTime() const { return false; }
};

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

// Parses schedule text as described at the top of this file, using LocalZone() for text without
// a zone prefix. Errors are plain, e.g. "empty spec string",
// "expected exactly 5 fields, found 6: <text>", "end of range (60) above maximum (59): 60",
// "schedule never fires: no date matches its day and month fields: 0 0 30 2 *",
// "schedule never fires: the clock skips every time it matches: * 2 25-31 3 */7",
// "provided bad location <zone>: unknown time zone <zone>", "unrecognized descriptor: @x",
// "failed to parse duration @every 5x: <cause>".
support::Result<std::unique_ptr<Schedule>> Parse(std::string_view spec);

// The same with `local_zone` standing for the local zone; nullptr means UTC.
support::Result<std::unique_ptr<Schedule>> Parse(std::string_view spec,
                                                 std::shared_ptr<const Zone> local_zone);

// The Scheduler's source of time, replaceable so that tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock, which may be set forward or back at any moment.
  virtual TimePoint Now() = 0;

  // Called with `lock` held on `cv`'s mutex; returns with it held again. Waits until Now() has
  // reached `deadline` (TimePoint::max(): no deadline) or `cv` is notified, and no longer than a
  // minute, so that the caller sees a clock that has been set back. May return early for no
  // reason; the caller checks its state and the time again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

// The system's real-time clock, shared by all users; thread-safe. Its waits last at most a minute.
Clock& SystemClock();

// The same with waits of at most `longest_wait` (for tests). A wait counts steady time, which
// setting the wall clock does not move: a wait for a time of the wall clock would go on for as
// long as the clock was set back.
std::unique_ptr<Clock> NewSystemClock(std::chrono::milliseconds longest_wait);

// Runs each job on its schedules' activations. Each run gets a thread of its own, so a run that
// is still busy neither holds back nor delays the next one; jobs that must not overlap serialise
// themselves. A run for which the system has no thread is skipped and logged; the job's next
// activation comes as scheduled. A job must not throw (an escaping exception ends the process).
//
// Thread-safe; not copyable. `clock` and `local_zone` must outlive the Scheduler.
class Scheduler {
 public:
  explicit Scheduler(Clock& clock = SystemClock(), LocalZoneWatch& local_zone = SystemLocalZone());
  // Stops, then waits until every run has finished, so no thread started here outlives the
  // Scheduler. Must not be called from inside a job.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job under `spec`; returns its id (1, 2, ... in order of adding) or the error of
  // Parse(spec). While the scheduler runs the job takes part from its next activation after now.
  support::Result<int> AddFunc(std::string_view spec, std::function<void()> job);

  // Starts the scheduling thread; each job's first run is its first activation after now. No
  // effect while running. Fails with code 8 when the system has no thread to give; the Scheduler
  // is then still stopped, and Start() may be tried again.
  support::Status Start();

  // No run starts after Stop() returns; runs in progress go on. Returns without waiting for
  // them. No effect while stopped; Start() may follow.
  void Stop();

 private:
  struct Entry {
    int id;
    std::unique_ptr<Schedule> schedule;
    std::shared_ptr<const std::function<void()>> job;  // shared with the runs in progress
    std::optional<TimePoint> next;                      // next activation; nullopt: none/stopped
  };

  void Run(uint64_t generation);
  void Launch(const Entry& entry);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  LocalZoneWatch& local_zone_;
  std::mutex mu_;
  std::condition_variable cv_;  // entries added, stopped, or a run finished
  std::vector<Entry> entries_;
  int last_id_ = 0;
  bool running_ = false;
  uint64_t generation_ = 0;  // counts Start() calls; a scheduling thread ends when it changes
  uint64_t zone_changes_ = 0;  // changes of the local zone seen when it was last looked at
  TimePoint zone_looked_;      // when that was
  std::thread scheduling_thread_;
  uint64_t last_run_ = 0;                  // numbers the runs
  std::map<uint64_t, std::thread> runs_;   // runs not yet joined, by number
  std::vector<uint64_t> finished_;         // runs that have ended and await joining
};

}  // namespace sysservd::cron

#endif  // SYSSERVD_DAEMON_CRON_H_
