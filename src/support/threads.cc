#include "support/threads.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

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

// A thread that waits in the pool, on its own stack while it is listed.
struct Waiter {
  std::condition_variable wake;
  // Set by whoever takes it from the list: the next work, or its end.
  std::function<void()> work;
  char name[16] = "";  // of the thread that handed the work over, which this one takes
  bool ended = false;
};

// The pool: never destroyed, as its threads may still wait while the process exits.
//
// Lock order: the pool's lock and a budget's (budget.h) are innermost, and never held together.
// Nothing else is locked while the pool's is held, and no work is run or destroyed under it (a
// call's work holds budget shares, whose release takes their budget's lock); a budget calls out
// to nothing while it holds its own. A caller may thus hold locks of its own while it takes a
// share and hands its work over.
struct Pool {
  std::mutex mu;
  std::vector<Waiter*> waiting;  // guarded by mu; the longest waiting first
  std::atomic<int64_t> waiting_count{0};
};
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// Runs `work`, then each call handed over while it waits, on this thread. Named after the thread
// that hands it a call, as a thread started for it would be.
void ServePooled(std::function<void()> work) {
  Pool& pool = ThePool();
  Waiter me;
  while (true) {
    work();
    work = nullptr;  // what the call held goes with it, its task among it
    prctl(PR_SET_NAME, kIdleThreadName);
    std::unique_lock<std::mutex> lock(pool.mu);
    if (static_cast<int64_t>(pool.waiting.size()) >= kMaxIdleThreads) break;
    pool.waiting.push_back(&me);
    pool.waiting_count.fetch_add(1, std::memory_order_relaxed);
    running.fetch_sub(1, std::memory_order_relaxed);
    me.wake.wait_for(lock, kIdleThreadWait, [&] { return me.work != nullptr || me.ended; });
    if (me.work == nullptr) {
      if (!me.ended) {
        pool.waiting.erase(std::find(pool.waiting.begin(), pool.waiting.end(), &me));
        pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
      }
      return;
    }
    work = std::exchange(me.work, nullptr);
    lock.unlock();
    prctl(PR_SET_NAME, me.name);
  }
  running.fetch_sub(1, std::memory_order_relaxed);
}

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

int64_t WaitingThreads() { return ThePool().waiting_count.load(std::memory_order_relaxed); }

bool RunPooled(std::function<void()> work) {
  Pool& pool = ThePool();
  // A test that refuses starts numbers them as if there were no pool.
  if (!armed.load(std::memory_order_acquire) && pool.waiting_count.load(std::memory_order_relaxed) > 0) {
    char name[16] = "";
    prctl(PR_GET_NAME, name);
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.waiting.empty()) {
      Waiter* waiter = pool.waiting.back();  // the most recent: the likeliest to be warm
      pool.waiting.pop_back();
      pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
      waiter->work = std::move(work);
      std::memcpy(waiter->name, name, sizeof(name));
      running.fetch_add(1, std::memory_order_relaxed);
      waiter->wake.notify_one();
      return true;
    }
  }
  if (!threads_internal::MayStart()) return false;
  running.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([work = std::move(work)]() mutable { ServePooled(std::move(work)); }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

Status NoThreadFor(std::string_view what) {
  return Status(Code::kResourceExhausted, fmt::format("no thread left for {}", what));
}

void FailThreadStarts(int first, int count) {
  std::lock_guard<std::mutex> lock(fault_mu);
  let_through = first > 0 ? first - 1 : 0;
  refuse = first > 0 ? count : 0;
  armed.store(refuse > 0, std::memory_order_release);
}

int64_t EndWaitingThreads(int64_t most) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  int64_t ended = 0;
  for (; ended < most && !pool.waiting.empty(); ended++) {
    Waiter* waiter = pool.waiting.front();
    waiter->ended = true;
    waiter->wake.notify_one();
    pool.waiting.erase(pool.waiting.begin());
    pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
  }
  return ended;
}

}  // namespace support
