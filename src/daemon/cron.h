// Cron: a Scheduler that runs jobs on schedules written as cron text (cron_schedule.h).
//
// The local zone may be set while the Scheduler runs (a robot is configured after it has been
// installed): the Scheduler looks at it each time it wakes, at least once a minute (LocalZoneWatch,
// cron_zone.h). A new zone is a jump of the local clock, right after the look before, from the
// time the old zone showed then to the new zone's, and a schedule in local time takes it as it
// takes a daylight-saving change (cron_schedule.h): a wall-clock time the jump skipped runs at
// once, one the clock shows again does not run twice; a rhythm follows the new zone's clock. A
// run the new zone had due since the look before runs at once as well.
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
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/cron_schedule.h"
#include "daemon/cron_zone.h"
#include "support/status.h"

namespace sysservd::cron {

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
  uint64_t zone_changes_ = 0;        // changes of the local zone seen when it was last looked at
  TimePoint zone_looked_;            // when that was
  date::local_seconds zone_shown_;   // the local time then
  std::optional<Schedule::Jump> zone_jump_;  // the latest change of the zone, as a jump of the
                                             // local clock; none once the clock is set back
                                             // past it
  std::thread scheduling_thread_;
  uint64_t last_run_ = 0;                  // numbers the runs
  std::map<uint64_t, std::thread> runs_;   // runs not yet joined, by number
  std::vector<uint64_t> finished_;         // runs that have ended and await joining
};

}  // namespace sysservd::cron

#endif  // SYSSERVD_DAEMON_CRON_H_
