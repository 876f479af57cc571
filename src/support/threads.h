// Threads that do not take the process down when the system has none left to give.
//
// Every thread of the daemon is started through here. A start that the system refuses (the task
// limit of the service, the user's process limit, no memory for a stack) is reported to the
// caller, who fails its call or does the work another way; std::thread's own exception, let loose,
// would end the process.

#ifndef SYSSERVD_SUPPORT_THREADS_H_
#define SYSSERVD_SUPPORT_THREADS_H_

#include <cstdint>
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

// The threads started here that have not ended yet, in the whole process: what a test counts
// against the threads that the budgets' shares stand for (call_costs.h).
int64_t RunningThreads();

// Test seam: the starts numbered `first` to `first + count - 1` from now, counted over the whole
// process from 1 (the next start), fail as if the system had refused them. FailThreadStarts(0, 0)
// ends the fault. For tests only; a process that never calls it pays one atomic load per start.
void FailThreadStarts(int first, int count = 1);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_THREADS_H_
