#include "daemon/cron.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cron_testing.h"
#include "support/log.h"
#include "support/threads.h"

namespace sysservd::cron {
namespace {

using namespace std::chrono_literals;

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

  // The deadline of the latest wait, as Utc() writes it.
  std::string Deadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return Utc(deadline_);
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

// A started scheduler on a fake clock, with one job under `spec`, following a zone file that
// starts as a copy of `zone`; it has looked at the clock and the zone once.
struct SchedulerInZone {
  SchedulerInZone(const std::string& zone, const char* start, const char* spec)
      : dir(zone), watch(dir.Options()), clock(At(start)), scheduler(clock, watch) {
    job.Release();
    EXPECT_TRUE(scheduler.AddFunc(spec, job.Func()).ok());
    scheduler.Start();
    clock.Settle();
  }

  // The job has run `runs` times, and the scheduler waits for `next`.
  void Expect(int runs, const char* next) {
    EXPECT_TRUE(clock.AwaitDeadline(At(next))) << "waits for " << clock.Deadline();
    ASSERT_TRUE(job.AwaitStarted(runs)) << job.started() << " runs";
    std::this_thread::sleep_for(20ms);  // runs start on threads of their own
    EXPECT_EQ(job.started(), runs);
  }

  ZoneDir dir;
  LocalZoneWatch watch;
  FakeClock clock;
  BlockingJob job;
  Scheduler scheduler;  // the last member, so that its runs have ended when the job goes
};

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
    SchedulerInZone s(c.from, "2026-12-17T18:58:50+00:00", c.spec);
    if (c.at_one_look) s.clock.Hold();
    s.clock.Set(At(c.set_to));
    if (!c.at_one_look) s.clock.Settle();
    s.dir.Link(c.to);
    if (c.at_one_look) s.clock.Release();
    s.clock.Settle();
    s.Expect(c.runs, c.next);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A zone set while the scheduler waits is a jump of the local clock, from the time the old zone
// showed at the scheduler's last look to the new zone's, and takes the rule of a daylight-saving
// change: a wall-clock time the jump skipped runs at once, one it shows again has had its run. A
// clock then set back past the change shows its times again, and they run again.
TEST(CronSchedulerTest, AZoneSetWhileItWaitsIsAJumpOfTheLocalClock) {
  struct Step {
    const char* clock;  // the clock set
    const char* zone;   // the zone the file is made a link to, seen at the same look; nullptr: none
  };
  struct Case {
    const char* name;
    const char* spec;
    const char* zone;   // the zone file at start, a copy
    const char* start;  // the clock at start
    std::vector<Step> steps;
    int runs;           // runs by the end
    const char* next;   // the activation then waited for
  };
  const Case cases[] = {
      {"UTC to Shanghai, local 12:00 to 20:00: 15:00 skipped", "0 15 * * *", "Etc/UTC",
       "2026-12-17T11:59:00+00:00",
       {{"2026-12-17T12:00:00+00:00", nullptr}, {"2026-12-17T12:00:30+00:00", "Asia/Shanghai"}}, 1,
       "2026-12-18T15:00:00+08:00"},
      {"Shanghai to Bangkok after the 03:00 run, local 03:00:30 to 02:00:30: 03:00 shown again",
       "0 3 * * *", "Asia/Shanghai", "2026-12-17T18:59:50+00:00",
       {{"2026-12-17T19:00:30+00:00", nullptr}, {"2026-12-17T19:00:30+00:00", "Asia/Bangkok"}}, 1,
       "2026-12-19T03:00:00+07:00"},
      {"UTC to Berlin at 00:45 UTC on the day it sets its clocks back, local 00:44 to 02:45: 02:30 "
       "skipped",
       "30 2 * * *", "Etc/UTC", "2024-10-27T00:44:00+00:00",
       {{"2024-10-27T00:45:00+00:00", "Europe/Berlin"}}, 1, "2024-10-28T02:30:00+01:00"},
      {"UTC to Berlin in the hour it shows twice, local 01:09 to 02:10: 02:20 and 02:40 once each",
       "20,40 2 * * *", "Etc/UTC", "2024-10-27T01:09:00+00:00",
       {{"2024-10-27T01:10:00+00:00", "Europe/Berlin"}, {"2024-10-27T01:20:00+00:00", nullptr}}, 1,
       "2024-10-27T02:40:00+01:00"},
      {"UTC to Berlin, then its clocks set back the night after: 02:30 once", "30 2 * * *",
       "Etc/UTC", "2024-10-26T12:00:00+00:00",
       {{"2024-10-26T12:00:30+00:00", "Europe/Berlin"},
        {"2024-10-27T00:30:00+00:00", nullptr},
        {"2024-10-27T01:10:00+00:00", nullptr}},
       1, "2024-10-28T02:30:00+01:00"},
      {"UTC to Shanghai, then the clock set back a day, past the change", "0 3 * * *", "Etc/UTC",
       "2026-12-17T18:58:00+00:00",
       {{"2026-12-17T18:59:00+00:00", "Asia/Shanghai"}, {"2026-12-16T18:59:00+00:00", nullptr}}, 0,
       "2026-12-16T19:00:00+00:00"},
  };
  auto check = [](const Case& c) {
    SchedulerInZone s(c.zone, c.start, c.spec);
    for (const Step& step : c.steps) {
      if (step.zone != nullptr) s.clock.Hold();
      s.clock.Set(At(step.clock));
      if (step.zone != nullptr) {
        s.dir.Link(step.zone);
        s.clock.Release();
      }
      s.clock.Settle();
    }
    s.Expect(c.runs, c.next);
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
