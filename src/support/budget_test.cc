#include "support/budget.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/threads.h"

namespace support {
namespace {

TEST(BudgetTest, SharesAreRefusedBeyondTheCapacityAndComeBackWhenReleased) {
  std::shared_ptr<Budget> budget = Budget::Make("tasks", 5);
  Result<Budget::Share> three = budget->Take(3, "first");
  ASSERT_TRUE(three.ok());
  Result<Budget::Share> refused = budget->Take(3, "ArmControl");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status(), Status(Code::kResourceExhausted, "ArmControl: no tasks left (3 of 5 held)"));
  {
    Result<Budget::Share> two = budget->Take(2, "second");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(budget->held(), 5);
    Budget::Share moved = std::move(two).value();
    EXPECT_EQ(budget->held(), 5);
  }
  EXPECT_EQ(budget->held(), 3);
  three->Release();
  three->Release();
  EXPECT_EQ(budget->held(), 0);
  EXPECT_TRUE(budget->Take(5, "all").ok());  // a temporary share: back at once
  EXPECT_EQ(budget->held(), 0);
  EXPECT_TRUE(Budget::Make("tasks", 0)->Take(0, "nothing").ok());
  // A share that must leave units free besides.
  Result<Budget::Share> kept = budget->Take(4, "relay", 2);
  EXPECT_EQ(kept.status(), Status(Code::kResourceExhausted, "relay: no tasks left (0 of 5 held, 2 kept for other work)"));
  EXPECT_TRUE(budget->Take(3, "relay", 2).ok());
  // Work held for long leaves what the budget keeps for short calls.
  std::shared_ptr<Budget> keeping = Budget::Make("tasks", 5, 2);
  EXPECT_EQ(keeping->TakeForLongWork(4, "attach").status(),
            Status(Code::kResourceExhausted, "attach: no tasks left (0 of 5 held, 2 kept for other work)"));
  Result<Budget::Share> held = keeping->TakeForLongWork(3, "attach");
  EXPECT_TRUE(held.ok());
  EXPECT_TRUE(keeping->Take(2, "ping").ok());
}

TEST(BudgetTest, APartSplitOffIsGivenBackOnItsOwn) {
  std::shared_ptr<Budget> budget = Budget::Make("descriptors", 5);
  Budget::Share whole = std::move(budget->Take(5, "terminal")).value();
  {
    Budget::Share part = whole.Split(3);
    EXPECT_EQ(part.units(), 3);
    EXPECT_EQ(whole.units(), 2);
    EXPECT_EQ(budget->held(), 5);
    EXPECT_EQ(whole.Split(7).units(), 2);  // at most all, given back at once
    EXPECT_EQ(budget->held(), 3);
  }
  EXPECT_EQ(budget->held(), 0);
  EXPECT_EQ(whole.Split(1).units(), 0);
}

// Of the task limit, the daemon keeps its own threads, gRPC's and the pool's waiting ones (64 on 8
// processors, 56 on one, 132 on 64) and an eighth; the data-sync server's calls get half the rest, at most 64, and the cloud's
// calls the others, of which work held for long leaves half, at least 1 and at most 64, to short
// calls. A limit that leaves no rest gives none. Of the open-file limit, the daemon keeps 32
// descriptors of its own, the data-sync server's connections (an eighth of the limit, at most 64,
// 3 descriptors each) and an eighth of the limit; the cloud's calls get the rest, and never less
// than an eighth.
TEST(BudgetTest, EachBudgetLeavesTheDaemonItsOwnAndShortCallsTheirRoom) {
  struct Case {
    int64_t limit;
    int64_t processors;
    int64_t tasks;
    int64_t kept;
    int64_t sync_calls;
    int64_t descriptors;
  } cases[] = {
      {24, 8, 0, 0, 0, 3},  // the daemon idles at 23 threads on 8 processors
      {64, 8, 0, 0, 0, 8},  // and up to 32 more wait in the pool
      {76, 8, 2, 1, 1, 9},
      {100, 8, 12, 6, 12, 20},
      {100, 1, 16, 8, 16, 20},
      {100, 64, 0, 0, 0, 20},
      {256, 8, 96, 48, 64, 96},
      {300, 8, 135, 64, 64, 120},
      {1024, 8, 768, 64, 64, 672},
      {4915, 8, 4915 - 64 - 614 - 64, 64, 64, 4915 - 32 - 64 * 3 - 614},
      {524288, 8, 524288 - 64 - 65536 - 64, 64, 64, 524288 - 32 - 64 * 3 - 65536},
  };
  for (const Case& c : cases) {
    Budgets budgets = BudgetsWithin(ProcessLimits{c.limit, c.limit, c.processors});
    SCOPED_TRACE(testing::Message() << c.limit << " on " << c.processors << " processors");
    EXPECT_EQ(budgets.tasks->capacity(), c.tasks);
    EXPECT_EQ(budgets.tasks->kept_for_short_calls(), c.kept);
    EXPECT_EQ(budgets.sync_calls->capacity(), c.sync_calls);
    EXPECT_EQ(budgets.descriptors->capacity(), c.descriptors);
  }
}

TEST(BudgetTest, WhatBudgetsTooSmallRefuseIsSaid) {
  struct Case {
    ProcessLimits limits;
    std::vector<std::string> refused;
  } cases[] = {
      {{4915, 1024, 8}, {}},
      {{300, 256, 8}, {}},
      {{100, 1024, 8}, {}},
      {{76, 1024, 8},
       {"task limit 76 is too small for arm-control relays: calls may hold 2 tasks, and a relay with its call "
        "needs 4 besides the 1 kept for short calls; they are refused",
        "task limit 76 is too small for video session heartbeats: calls may hold 2 tasks, and a heartbeat with the "
        "call that starts it needs 5 besides the 1 kept for short calls; they are refused",
        "task limit 76 is too small for terminal sessions: calls may hold 2 tasks, and a session with an attach "
        "needs 5 besides the 1 kept for short calls; they are refused"}},
      {{24, 32, 8},
       {"task limit 24 is too small for calls of the cloud, pings among them: calls may hold 0 tasks, and a call "
        "needs 1; they are refused",
        "task limit 24 is too small for arm-control relays: calls may hold 0 tasks, and a relay with its call "
        "needs 4; they are refused",
        "task limit 24 is too small for video session heartbeats: calls may hold 0 tasks, and a heartbeat with the "
        "call that starts it needs 5; they are refused",
        "task limit 24 is too small for terminal sessions: calls may hold 0 tasks, and a session with an attach "
        "needs 5; they are refused",
        "open-file limit 32 is too small for terminal sessions: calls may hold 4 descriptors, and a session with an "
        "attach needs 5; they are refused",
        "task limit 24 is too small for data-sync calls: the data-sync server's calls may hold 0 tasks, and a call "
        "needs 1; they are refused"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusedWithin(c.limits, BudgetsWithin(c.limits)), c.refused) << c.limits.tasks;
  }
}

TEST(BudgetTest, TheOpenFileLimitIsRaisedToTheHardOneAndRead) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ProcessLimits limits = RaiseAndReadLimits();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(limits.descriptors, static_cast<int64_t>(std::min<rlim_t>(saved.rlim_max, INT32_MAX)));
  EXPECT_GT(limits.tasks, 0);
  EXPECT_EQ(limits.processors, sysconf(_SC_NPROCESSORS_CONF));
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Each thread counts from its start until it has ended, joined or detached; a refused start never.
TEST(ThreadsTest, RunningThreadsAreCountedUntilTheyEnd) {
  const int64_t before = RunningThreads();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<std::thread> joined = TryStartThread([released] { released.wait(); });
  ASSERT_TRUE(joined);
  ASSERT_TRUE(RunDetached([released] { released.wait(); }));
  EXPECT_EQ(RunningThreads(), before + 2);
  FailThreadStarts(1);
  EXPECT_FALSE(TryStartThread([] {}));
  EXPECT_EQ(RunningThreads(), before + 2);

  release.set_value();
  joined->join();
  // The detached one ends by itself.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       RunningThreads() > before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(RunningThreads(), before);
}

TEST(ThreadsTest, TheSeamRefusesTheStartsItNamesAndNoOthers) {
  auto started = [] {
    std::optional<std::thread> thread = TryStartThread([] {});
    if (thread) thread->join();
    return thread.has_value();
  };
  FailThreadStarts(2, 2);
  EXPECT_TRUE(started());
  EXPECT_FALSE(started());
  EXPECT_FALSE(RunDetached([] {}));
  EXPECT_TRUE(started());
  EXPECT_TRUE(started());
  FailThreadStarts(1);
  FailThreadStarts(0, 0);
  EXPECT_TRUE(started());
  EXPECT_EQ(NoThreadFor("the arm relay's pump"),
            Status(Code::kResourceExhausted, "no thread left for the arm relay's pump"));
}

// Waits up to 10 s for `condition`; whether it came.
template <typename F>
bool Eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !condition();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system's name of thread `tid` of this process.
std::string ThreadName(pid_t tid) {
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
  return name;
}

// The system's name of this thread.
std::string OwnThreadName() {
  char name[16] = "";
  prctl(PR_GET_NAME, name);
  return name;
}

// A call's thread waits in the pool once its call is done, named so and holding nothing of its call,
// and the next call runs on it, named after the thread that hands it over. A waiting thread holds
// no unit of any budget: every unit is free for calls. At most kMaxIdleThreads wait, and no more
// once a test has ended them.
TEST(ThreadsTest, PooledThreadsAreReusedAndHoldNothingWhileTheyWait) {
  EndWaitingThreads();
  ASSERT_TRUE(Eventually([] { return WaitingThreads() == 0; }));
  const int64_t before = RunningThreads();
  std::shared_ptr<Budget> budget = Budget::Make("tasks", 1);
  // Runs a call that holds the budget's one task on the pool; gives its thread's id and name.
  auto call = [&]() -> std::pair<pid_t, std::string> {
    Result<Budget::Share> taken = budget->Take(1, "call");
    if (!taken.ok()) {
      ADD_FAILURE() << taken.status().message();
      return {};
    }
    auto task = std::make_shared<Budget::Share>(std::move(taken).value());
    std::promise<std::pair<pid_t, std::string>> ran;
    auto thread = ran.get_future();
    EXPECT_TRUE(RunPooled([&ran, task = std::move(task)] { ran.set_value({gettid(), OwnThreadName()}); }));
    return thread.get();
  };

  const pid_t tid = call().first;
  ASSERT_TRUE(Eventually([&] { return WaitingThreads() == 1; }));
  EXPECT_EQ(ThreadName(tid), kIdleThreadName);
  EXPECT_EQ(budget->held(), 0) << "the call's task is given back and the waiting thread holds none";
  EXPECT_EQ(RunningThreads(), before) << "a waiting thread is not at work";
  EXPECT_TRUE(budget->Take(1, "other work").ok());

  EXPECT_EQ(call(), std::make_pair(tid, OwnThreadName())) << "the next call ran on a thread of its own";
  ASSERT_TRUE(Eventually([&] { return WaitingThreads() == 1; }));
  EXPECT_EQ(EndWaitingThreads(), 1);
  EXPECT_EQ(WaitingThreads(), 0);
  EXPECT_TRUE(Eventually([&] { return ThreadName(tid).empty(); })) << "the thread ended";

  // As many calls at once as kMaxIdleThreads and one more: all but one of their threads wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int64_t i = 0; i <= kMaxIdleThreads; ++i) {
    ASSERT_TRUE(RunPooled([released] { released.wait(); }));
  }
  EXPECT_EQ(RunningThreads(), before + kMaxIdleThreads + 1);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return RunningThreads() == before; }));
  EXPECT_EQ(WaitingThreads(), kMaxIdleThreads);
  EXPECT_EQ(EndWaitingThreads(), kMaxIdleThreads);

  // A pool that cannot grow refuses the call, which is not run.
  FailThreadStarts(1);
  bool run = false;
  EXPECT_FALSE(RunPooled([&run] { run = true; }));
  EXPECT_FALSE(run);
}

// Counts calls that have given their task back, and waits for a count.
class GivenBack {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t count_ = 0;  // guarded by mu_
};

// Rounds of exactly as many calls as the budget holds, made at once from as many threads, each
// round once every call of the rounds before has given its task back: the budget has room for all
// of them, and admits all, whatever the pool's threads do meanwhile (on their way back to it, or
// handed the next call). A budget that took units back from the pool's waiting threads refused
// some, counting units of threads that had already left the pool. Each call's task is given back
// as its work is destroyed, on the thread the call ran on, and each call runs under the name of
// the thread that made it, whichever thread of the pool ran a call before.
void AdmitsRoundsOfAsManyCallsAsItHolds(int64_t capacity, int64_t rounds) {
  SCOPED_TRACE(testing::Message() << "capacity " << capacity);
  std::shared_ptr<Budget> budget = Budget::Make("tasks", capacity);
  struct Held {
    Held(Budget::Share task, GivenBack* given_back) : task(std::move(task)), given_back(given_back) {}
    ~Held() {
      task.Release();
      given_back->Add();
    }
    Budget::Share task;
    GivenBack* given_back;
  };
  GivenBack given_back;
  std::barrier start(capacity);
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> not_run{0};
  std::atomic<int64_t> misnamed{0};
  std::mutex first_mu;
  std::string first_refusal;  // guarded by first_mu
  std::vector<std::thread> callers;
  for (int64_t i = 0; i < capacity; ++i) {
    callers.emplace_back([&, i] {
      const std::string name = "caller-" + std::to_string(i);
      prctl(PR_SET_NAME, name.c_str());
      for (int64_t round = 1; round <= rounds; ++round) {
        start.arrive_and_wait();
        Result<Budget::Share> task = budget->Take(1, "call");
        if (!task.ok()) {
          if (refused.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(first_mu);
            first_refusal = task.status().message();
          }
          given_back.Add();
        } else if (!RunPooled([&misnamed, name, held = std::make_shared<Held>(std::move(*task), &given_back)] {
                     if (OwnThreadName() != name) misnamed++;
                   })) {
          not_run++;
        }
        given_back.WaitFor(round * capacity);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(refused.load(), 0) << "of " << rounds * capacity << " calls; the first: " << first_refusal;
  EXPECT_EQ(not_run.load(), 0);
  EXPECT_EQ(misnamed.load(), 0);
}

TEST(ThreadsTest, ABudgetAdmitsRoundsOfAsManyCallsAsItHolds) { AdmitsRoundsOfAsManyCallsAsItHolds(4, 2000); }

// The same, 20,000 rounds at each of two capacities: a measurement, run by hand
// (--gtest_also_run_disabled_tests); it takes too long for every run.
TEST(ThreadsTest, DISABLED_ABudgetAdmitsTwentyThousandRoundsOfAsManyCallsAsItHolds) {
  AdmitsRoundsOfAsManyCallsAsItHolds(4, 20000);
  AdmitsRoundsOfAsManyCallsAsItHolds(8, 20000);
}

// A start that the system itself refuses (here: no room left in the address space for a thread's
// stack) is reported by both ways of starting a thread, not thrown. Run in a process of its own,
// whose address space is capped just above what it uses.
TEST(ThreadsDeathTest, AStartTheSystemRefusesIsReportedNotThrown) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator needs room in the address space, which this test leaves none of";
#endif
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr rlim_t kRoom = 256 * 1024;  // for small allocations, not for a stack
        pthread_attr_t defaults;
        size_t stack = 0;
        if (pthread_getattr_default_np(&defaults) != 0 || pthread_attr_getstacksize(&defaults, &stack) != 0 ||
            stack <= kRoom) {
          std::fprintf(stderr, "default stack of %zu bytes: no cap to make\n", stack);
          std::exit(1);
        }
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit cap{};
        getrlimit(RLIMIT_AS, &cap);
        cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kRoom;
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::exit(1);
        std::optional<std::thread> thread = TryStartThread([] {});
        const bool started = thread.has_value();
        if (thread) thread->join();
        const bool detached = RunDetached([] {});
        std::fprintf(stderr, "started: %d, detached: %d\n", started, detached);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "started: 0, detached: 0");
}

}  // namespace
}  // namespace support
