#include "support/budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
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

// The daemon keeps 32 tasks and descriptors of its own, the data-sync server's 64 calls and its
// connections (an eighth of the open-file limit, at most 64) and an eighth of the limit; the
// cloud's calls get the rest, and never less than an eighth.
TEST(BudgetTest, EachBudgetLeavesTheDaemonItsHeadroomAndCallsAtLeastAnEighth) {
  struct Case {
    int64_t limit;
    int64_t tasks;
    int64_t descriptors;
  } cases[] = {
      {24, 3, 3},  // the least under which the daemon answers pings, measured on 8 processors
      {64, 8, 16},
      {100, 12, 44},
      {256, 128, 160},
      {300, 167, 194},
      {1024, 800, 800},
      {4915, 4915 - 96 - 614, 4915 - 96 - 614},
      {524288, 524288 - 96 - 65536, 524288 - 96 - 65536},
  };
  for (const Case& c : cases) {
    Budgets budgets = BudgetsWithin(ProcessLimits{c.limit, c.limit});
    EXPECT_EQ(budgets.tasks->capacity(), c.tasks) << c.limit;
    EXPECT_EQ(budgets.descriptors->capacity(), c.descriptors) << c.limit;
  }
}

TEST(BudgetTest, WhatBudgetsTooSmallRefuseIsSaid) {
  struct Case {
    ProcessLimits limits;
    std::vector<std::string> refused;
  } cases[] = {
      {{4915, 1024}, {}},
      {{300, 256}, {}},
      {{100, 1024},
       {"task limit 100 is too small for arm-control relays: calls may hold 12 tasks, and a relay with its call "
        "needs 4 besides the 64 kept for short calls; they are refused",
        "task limit 100 is too small for video session heartbeats: calls may hold 12 tasks, and a heartbeat with the "
        "call that starts it needs 5 besides the 64 kept for short calls; they are refused"}},
      {{24, 32},
       {"task limit 24 is too small for arm-control relays: calls may hold 3 tasks, and a relay with its call "
        "needs 4 besides the 64 kept for short calls; they are refused",
        "task limit 24 is too small for video session heartbeats: calls may hold 3 tasks, and a heartbeat with the "
        "call that starts it needs 5 besides the 64 kept for short calls; they are refused",
        "task limit 24 is too small for terminal sessions: calls may hold 3 tasks, and a session with an attach "
        "needs 5; they are refused",
        "open-file limit 32 is too small for terminal sessions: calls may hold 4 descriptors, and a session with an "
        "attach needs 5; they are refused"}},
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
