#include "daemon/cron.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "support/threads.h"

namespace sysservd::cron {
namespace {

namespace chrono = std::chrono;
using support::Result;
using support::Status;

class RealClock final : public Clock {
 public:
  explicit RealClock(chrono::milliseconds longest_wait) : longest_wait_(longest_wait) {}

  TimePoint Now() override { return chrono::system_clock::now(); }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    const TimePoint now = Now();
    if (deadline <= now) return;
    // On the steady clock (wait_for), in pieces: the caller reads the wall clock after each, so
    // it sees the clock set either way within one piece.
    cv.wait_for(lock, std::min<chrono::nanoseconds>(deadline - now, longest_wait_));
  }

 private:
  chrono::milliseconds longest_wait_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock(chrono::minutes{1});
  return clock;
}

std::unique_ptr<Clock> NewSystemClock(chrono::milliseconds longest_wait) {
  return std::make_unique<RealClock>(longest_wait);
}

Scheduler::Scheduler(Clock& clock, LocalZoneWatch& local_zone)
    : clock_(clock), local_zone_(local_zone) {}

Scheduler::~Scheduler() {
  Stop();
  std::map<uint64_t, std::thread> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs = std::move(runs_);
    runs_.clear();
    finished_.clear();
  }
  for (auto& [number, thread] : runs) thread.join();
}

support::Result<int> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  if (!job) return Status::Error("empty job");
  Result<std::unique_ptr<Schedule>> schedule = Parse(spec);
  if (!schedule.ok()) return schedule.status();

  std::lock_guard<std::mutex> lock(mu_);
  Entry entry{++last_id_, std::move(*schedule),
              std::make_shared<const std::function<void()>>(std::move(job)), std::nullopt};
  if (running_) entry.next = entry.schedule->Next(clock_.Now());
  entries_.push_back(std::move(entry));
  cv_.notify_all();
  return last_id_;
}

Status Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return Status();
  const TimePoint now = clock_.Now();
  zone_changes_ = local_zone_.Look(now);
  zone_looked_ = now;
  zone_shown_ = local_zone_.LocalTime(now);
  for (Entry& entry : entries_) entry.next = entry.schedule->Next(now);
  // The new thread waits for mu_ before it looks at running_.
  std::optional<std::thread> thread = support::TryStartThread([this, generation = ++generation_] {
    Run(generation);
  });
  if (!thread) return support::NoThreadFor("the scheduler");
  scheduling_thread_ = std::move(*thread);
  running_ = true;
  return Status();
}

void Scheduler::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    thread = std::move(scheduling_thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void Scheduler::Run(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  auto current = [&] { return running_ && generation_ == generation; };
  while (current()) {
    JoinFinished(lock);
    if (!current()) break;
    const TimePoint now = clock_.Now();
    // The local zone has changed at some moment since the last look: the local clock has jumped
    // from what the old zone showed then to the new zone's time, and schedules in local time take
    // the jump as they take a daylight-saving change. They go on taking it, so that a time the
    // clock shows again is not brought back as the present time's next run, until the clock is
    // set back past it: then the times it shows again run again.
    const uint64_t zone_changes = local_zone_.Look(now);
    const bool zone_changed = zone_changes != zone_changes_;
    if (zone_changed) {
      zone_jump_ = Schedule::Jump{std::min(zone_looked_, now), zone_shown_};
    } else if (zone_jump_ && now < zone_jump_->before) {
      zone_jump_.reset();
    }
    zone_changes_ = zone_changes;
    zone_looked_ = now;
    zone_shown_ = local_zone_.LocalTime(now);
    TimePoint wake = TimePoint::max();
    for (Entry& entry : entries_) {
      if (zone_changed && entry.schedule->InLocalTime()) {
        entry.next = entry.schedule->NextAfterJump(zone_jump_->before, *zone_jump_);
      }
      const std::optional<TimePoint> from_now =
          zone_jump_ ? entry.schedule->NextAfterJump(now, *zone_jump_) : entry.schedule->Next(now);
      if (entry.next && *entry.next <= now) {
        Launch(entry);
        // Counted from now, so a late wake-up (a suspended system, a clock set forward) gives
        // one run, not a burst of the missed ones.
        entry.next = from_now;
      } else if (from_now && (!entry.next || *from_now < *entry.next)) {
        // The clock has been set back: the activation known so far belongs to the old time and
        // may lie as far ahead as the clock went back.
        entry.next = from_now;
      }
      if (entry.next) wake = std::min(wake, *entry.next);
    }
    clock_.WaitUntil(cv_, lock, wake);
  }
}

void Scheduler::Launch(const Entry& entry) {
  const uint64_t number = ++last_run_;
  std::optional<std::thread> thread = support::TryStartThread([this, job = entry.job, number] {
    (*job)();
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_.push_back(number);
    }
    // The destructor joins this thread before cv_ goes away.
    cv_.notify_all();
  });
  if (!thread) {
    support::log::Errorf("cron: {}: the run is skipped",
                         support::NoThreadFor(fmt::format("a run of job {}", entry.id)));
    return;
  }
  runs_.emplace(number, std::move(*thread));
}

void Scheduler::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t number : finished_) {
    auto it = runs_.find(number);
    if (it == runs_.end()) continue;
    done.push_back(std::move(it->second));
    runs_.erase(it);
  }
  finished_.clear();
  // A finished run only has its return left to do, so these joins are short.
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

}  // namespace sysservd::cron
