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
  // Set by whoever takes it from the list: the next work and its budget, or its end.
  std::function<void()> work;
  std::shared_ptr<Budget> budget;
  char name[16] = "";  // of the thread that handed the work over, which this one takes
  bool ended = false;
  const Budget* idle_in = nullptr;  // the budget of `unit`
  Budget::Share unit;               // of idle_in's idle()
};

// The pool: never destroyed, as its threads may still wait while the process exits. Lock order:
// the pool's lock, then a budget's (TakeIdle, and shares given back); a budget never calls in here
// with its lock held.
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
void ServePooled(std::shared_ptr<Budget> budget, std::function<void()> work) {
  Pool& pool = ThePool();
  Waiter me;
  while (true) {
    work();
    work = nullptr;  // what the call held goes with it, its task among it
    prctl(PR_SET_NAME, kIdleThreadName);
    std::unique_lock<std::mutex> lock(pool.mu);
    if (static_cast<int64_t>(pool.waiting.size()) >= kMaxIdleThreads) break;
    if (budget != nullptr) {
      me.unit = budget->TakeIdle();
      if (me.unit.units() == 0) break;
    }
    me.idle_in = budget.get();
    budget.reset();
    pool.waiting.push_back(&me);
    pool.waiting_count.fetch_add(1, std::memory_order_relaxed);
    running.fetch_sub(1, std::memory_order_relaxed);
    me.wake.wait_for(lock, kIdleThreadWait, [&] { return me.work != nullptr || me.ended; });
    if (me.work == nullptr) {
      if (!me.ended) {
        pool.waiting.erase(std::find(pool.waiting.begin(), pool.waiting.end(), &me));
        pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
      }
      Budget::Share unit = std::move(me.unit);
      lock.unlock();
      return;  // the unit, if still held, goes back here
    }
    work = std::move(me.work);
    budget = std::move(me.budget);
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

bool RunPooled(const std::shared_ptr<Budget>& budget, std::function<void()> work) {
  Pool& pool = ThePool();
  // A test that refuses starts numbers them as if there were no pool.
  if (!armed.load(std::memory_order_acquire) && pool.waiting_count.load(std::memory_order_relaxed) > 0) {
    char name[16] = "";
    prctl(PR_GET_NAME, name);
    Budget::Share freed;  // the idle unit of the thread that takes the work, given back unlocked
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.waiting.empty()) {
      Waiter* waiter = pool.waiting.back();  // the most recent: the likeliest to be warm
      pool.waiting.pop_back();
      pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
      freed = std::move(waiter->unit);
      waiter->work = std::move(work);
      waiter->budget = budget;
      std::memcpy(waiter->name, name, sizeof(name));
      running.fetch_add(1, std::memory_order_relaxed);
      waiter->wake.notify_one();
      return true;
    }
  }
  if (!threads_internal::MayStart()) return false;
  running.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([budget, work = std::move(work)]() mutable { ServePooled(std::move(budget), std::move(work)); })
        .detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

int64_t EndWaitingThreads(const Budget* budget, int64_t most) {
  Pool& pool = ThePool();
  std::vector<Budget::Share> units;  // given back once the pool's lock is released
  int64_t ended = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    for (auto it = pool.waiting.begin(); it != pool.waiting.end() && ended < most;) {
      Waiter* waiter = *it;
      if (budget != nullptr && waiter->idle_in != budget) {
        ++it;
        continue;
      }
      waiter->ended = true;
      units.push_back(std::move(waiter->unit));
      waiter->wake.notify_one();
      it = pool.waiting.erase(it);
      pool.waiting_count.fetch_sub(1, std::memory_order_relaxed);
      ended++;
    }
  }
  return ended;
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

}  // namespace support
