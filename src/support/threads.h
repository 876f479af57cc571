// Threads that do not take the process down when the system has none left to give.
//
// Every thread of the daemon is started through here. A start that the system refuses (the task
// limit of the service, the user's process limit, no memory for a stack) is reported to the
// caller, who fails its call or does the work another way; std::thread's own exception, let loose,
// would end the process.
//
// The calls that peers make run on threads of the pool (RunPooled): a call still has a thread of
// its own while it runs, but one that an earlier call ran on, which waited for it, where there is
// one. A thread start costs some fifty microseconds of CPU, a hand-over a wake-up.

#ifndef SYSSERVD_SUPPORT_THREADS_H_
#define SYSSERVD_SUPPORT_THREADS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/status.h"

namespace support {

namespace threads_internal {
// False when a start must fail on a test's word (FailThreadStarts).
bool MayStart();

// Counts one thread from its making until its end (RunningThreads).
class Running {
 public:
  Running();
  ~Running();
  Running(Running&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  bool counted_ = true;
};
}  // namespace threads_internal

// The status of a call that could not have a thread: code 8, "no thread left for <what>".
Status NoThreadFor(std::string_view what);

// Starts `work` on a new thread and gives it; nothing, with nothing run, when the system refuses
// another thread.
template <typename Work>
std::optional<std::thread> TryStartThread(Work&& work) {
  if (!threads_internal::MayStart()) return std::nullopt;
  try {
    return std::thread([running = threads_internal::Running(), work = std::forward<Work>(work)]() mutable {
      work();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Runs a copy of `work` on a detached thread of its own. False, with nothing run, when the system
// refuses another thread (the caller still has `work` to run some other way).
template <typename Work>
bool RunDetached(const Work& work) {
  std::optional<std::thread> thread = TryStartThread(work);
  if (!thread) return false;
  thread->detach();
  return true;
}

// Joins each thread that was started. For the threads a call started before one of them could not
// be: whatever they wait for must have been ended first.
template <typename... Threads>
void JoinStarted(Threads&... threads) {
  ((threads && threads->joinable() ? threads->join() : void()), ...);
}

// The most threads that wait in the pool at once, and how long each waits for its next call.
inline constexpr int64_t kMaxIdleThreads = 32;
inline constexpr std::chrono::seconds kIdleThreadWait{30};
// What a waiting thread is called (the system's thread name), so that a process's thread list
// tells threads at work from those waiting.
inline constexpr char kIdleThreadName[] = "pool-idle";

// Runs `work` on a thread of its own: one that waits in the pool, or else a new one. False, with
// nothing run (and `work` destroyed), when none waits and the system refuses another thread, as
// for RunDetached. The work's units are the caller's to take and to hold in `work`, which is
// destroyed once it has run, before the thread waits again: a call that has ended holds nothing.
//
// Once `work` is done the thread waits in the pool for the next call, up to kIdleThreadWait and
// named kIdleThreadName, or ends when kMaxIdleThreads wait already. A waiting thread holds no unit
// of any budget: the pool's kMaxIdleThreads are counted once among the daemon's own threads
// (BudgetsWithin). While a test refuses thread starts (FailThreadStarts), every call starts a
// thread, so that the starts it numbers are the calls'.
bool RunPooled(std::function<void()> work);

// The threads started here that have not ended yet and do not wait in the pool, in the whole
// process: what a test counts against the threads that the budgets' shares stand for
// (call_costs.h). A thread counts from its start or from its hand-over until it waits or ends.
int64_t RunningThreads();
// The threads that wait in the pool now.
int64_t WaitingThreads();

// Test seam: the starts numbered `first` to `first + count - 1` from now, counted over the whole
// process from 1 (the next start), fail as if the system had refused them. FailThreadStarts(0, 0)
// ends the fault. For tests only; a process that never calls it pays one atomic load per start.
void FailThreadStarts(int first, int count = 1);

// Test seam: ends up to `most` of the threads that wait in the pool, the longest waiting first;
// gives how many it ended. They leave the pool at once and end in moments. For a test (or a fuzz
// target) that counts the process's threads; the daemon lets its waiting threads end by
// themselves, after kIdleThreadWait.
int64_t EndWaitingThreads(int64_t most = INT64_MAX);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_THREADS_H_
