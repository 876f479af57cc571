#include "support/budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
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

// Of the task limit, the daemon keeps its own threads and gRPC's (32 on 8 processors, 24 on one, 100
// on 64) and an eighth; the data-sync server's calls get half the rest, at most 64, and the cloud's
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
      {40, 8, 2, 1, 1, 5},
      {64, 8, 12, 6, 12, 8},
      {100, 8, 28, 14, 28, 20},
      {100, 1, 32, 16, 32, 20},
      {100, 64, 0, 0, 0, 20},
      {256, 8, 128, 64, 64, 96},
      {300, 8, 167, 64, 64, 120},
      {1024, 8, 800, 64, 64, 672},
      {4915, 8, 4915 - 32 - 614 - 64, 64, 64, 4915 - 32 - 64 * 3 - 614},
      {524288, 8, 524288 - 32 - 65536 - 64, 64, 64, 524288 - 32 - 64 * 3 - 65536},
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
      {{40, 1024, 8},
       {"task limit 40 is too small for arm-control relays: calls may hold 2 tasks, and a relay with its call "
        "needs 4 besides the 1 kept for short calls; they are refused",
        "task limit 40 is too small for video session heartbeats: calls may hold 2 tasks, and a heartbeat with the "
        "call that starts it needs 5 besides the 1 kept for short calls; they are refused",
        "task limit 40 is too small for terminal sessions: calls may hold 2 tasks, and a session with an attach "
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

// A call's thread waits in the pool once its call is done, named so, holding a unit of the budget
// of the call it ran, and the next call runs on it; a Take that would be refused ends it and takes
// its unit. At most kMaxIdleThreads wait; a thread whose budget has no unit to spare, or that no
// call can have, does not.
TEST(ThreadsTest, PooledThreadsAreReusedAndCountAgainstTheirBudgetWhileTheyWait) {
  EndWaitingThreads(nullptr);
  ASSERT_TRUE(Eventually([] { return WaitingThreads() == 0; }));
  const int64_t before = RunningThreads();
  std::shared_ptr<Budget> first = Budget::Make("tasks", 2);
  std::shared_ptr<Budget> second = Budget::Make("tasks", 1);
  // Runs a call that holds a task of `budget` on the pool; gives its thread's id.
  auto call = [](const std::shared_ptr<Budget>& budget) {
    auto task = std::make_shared<Budget::Share>(std::move(budget->Take(1, "call")).value());
    std::promise<pid_t> ran;
    std::future<pid_t> tid = ran.get_future();
    EXPECT_TRUE(RunPooled(budget, [&ran, task = std::move(task)] { ran.set_value(gettid()); }));
    return tid.get();
  };

  const pid_t tid = call(first);
  ASSERT_TRUE(Eventually([&] { return WaitingThreads() == 1; }));
  EXPECT_EQ(ThreadName(tid), kIdleThreadName);
  EXPECT_EQ(first->held(), 1) << "the call's task is given back and the waiting thread holds one";
  EXPECT_EQ(first->idle(), 1);
  EXPECT_EQ(RunningThreads(), before) << "a waiting thread is not at work";

  EXPECT_EQ(call(second), tid) << "the next call ran on a thread of its own";
  ASSERT_TRUE(Eventually([&] { return second->idle() == 1; }));
  EXPECT_EQ(first->held(), 0) << "the thread holds no unit of the call it ran before";
  EXPECT_EQ(WaitingThreads(), 1);

  // `second` holds only the waiting thread's unit: a call takes it, and the thread ends.
  Result<Budget::Share> taken = second->Take(1, "call");
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  EXPECT_EQ(second->idle(), 0);
  EXPECT_EQ(WaitingThreads(), 0);
  EXPECT_TRUE(Eventually([&] { return ThreadName(tid).empty(); })) << "the thread ended";
  // With no unit free once its call is done, the thread ends rather than wait.
  taken->Release();
  Budget::Share kept;
  auto task = std::make_shared<Budget::Share>(std::move(second->Take(1, "call")).value());
  std::promise<void> ran;
  ASSERT_TRUE(RunPooled(second, [&, task] {
    task->Release();
    kept = std::move(second->Take(1, "other work")).value();
    ran.set_value();
  }));
  ran.get_future().wait();
  EXPECT_TRUE(Eventually([&] { return RunningThreads() == before; }));
  EXPECT_EQ(WaitingThreads(), 0);
  EXPECT_EQ(second->idle(), 0);

  // As many calls at once as kMaxIdleThreads and one more: all but one of their threads wait.
  std::shared_ptr<Budget> many = Budget::Make("tasks", 100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int64_t i = 0; i <= kMaxIdleThreads; ++i) {
    ASSERT_TRUE(RunPooled(many, [released] { released.wait(); }));
  }
  EXPECT_EQ(RunningThreads(), before + kMaxIdleThreads + 1);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return RunningThreads() == before; }));
  EXPECT_EQ(WaitingThreads(), kMaxIdleThreads);
  EXPECT_EQ(many->idle(), kMaxIdleThreads);
  EXPECT_EQ(EndWaitingThreads(many.get()), kMaxIdleThreads);
  EXPECT_EQ(many->held(), 0);

  // A pool that cannot grow refuses the call, which is not run.
  FailThreadStarts(1);
  bool run = false;
  EXPECT_FALSE(RunPooled(many, [&run] { run = true; }));
  EXPECT_FALSE(run);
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
