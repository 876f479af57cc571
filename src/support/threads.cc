#include "support/threads.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace support {

namespace {

// The fault a test asked for: starts still to let through before the first refusal, and how many
// to refuse then. `armed` is read on every start; the rest only once a test has set it.
std::atomic<bool> armed{false};
std::atomic<int64_t> running{0};  // threads started and not yet ended
std::mutex fault_mu;
int let_through = 0;  // guarded by fault_mu
int refuse = 0;       // guarded by fault_mu

}  // namespace

namespace threads_internal {

bool MayStart() {
  if (!armed.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(fault_mu);
  if (let_through > 0) {
    let_through--;
    return true;
  }
  if (refuse > 0) {
    if (--refuse == 0) armed.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

Running::Running() { running.fetch_add(1, std::memory_order_relaxed); }

Running::~Running() {
  if (counted_) running.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace threads_internal

int64_t RunningThreads() { return running.load(std::memory_order_relaxed); }

Status NoThreadFor(std::string_view what) {
  return Status(Code::kResourceExhausted, fmt::format("no thread left for {}", what));
}

void FailThreadStarts(int first, int count) {
  std::lock_guard<std::mutex> lock(fault_mu);
  let_through = first > 0 ? first - 1 : 0;
  refuse = first > 0 ? count : 0;
  armed.store(refuse > 0, std::memory_order_release);
}

}  // namespace support
