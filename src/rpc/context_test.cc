#include "rpc/context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/threads.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTheWholeSubtree) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> callbacks{0};
  grandchild->AfterDone([&] { callbacks++; });
  EXPECT_FALSE(grandchild->Done());
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  EXPECT_EQ(callbacks.load(), 1);
  grandchild->AfterDone([&] { callbacks++; });  // already ended: runs at once
  EXPECT_EQ(callbacks.load(), 2);
  EXPECT_TRUE(Context::Background()->Err().ok());
}

TEST(ContextTest, DeadlinesEndContextsAndPassToChildren) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->WaitUntil(Clock::now() + 10s));
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
  EXPECT_EQ(parent->Err().message(), "context deadline exceeded");

  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

// The process's deadline timer starts with the first deadline. When the system has no thread to
// give it then, that context ends at once with code 8 and the process goes on; a later deadline
// starts the timer, which ends that context at its time. Run in a process of its own, where no
// deadline has started the timer yet.
TEST(ContextDeathTest, ADeadlineTimerThatCannotStartFailsItsContextNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        support::FailThreadStarts(1);
        auto first = Context::WithTimeout(Context::Background(), 1h);
        auto second = Context::WithTimeout(Context::Background(), 20ms);
        second->WaitUntil(Clock::now() + 10s);
        std::fprintf(stderr, "first: %d %s; second: %s\n", static_cast<int>(first->Err().code()),
                     first->Err().message().c_str(), second->Err().message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "first: 8 no thread left for the deadline timer; second: context deadline exceeded");
}

TEST(ContextTest, StoppedCallbacksNeverRun) {
  auto context = Context::WithCancel(Context::Background());
  bool ran = false;
  uint64_t id = context->AfterDone([&] { ran = true; });
  EXPECT_TRUE(context->StopAfterDone(id));
  context->Cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(context->StopAfterDone(id));
}

TEST(ContextTest, ManyShortLivedChildrenLeaveNothingBehind) {
  auto parent = Context::WithCancel(Context::Background());
  std::weak_ptr<Context> last;
  for (int i = 0; i < 10000; ++i) {
    auto child = Context::WithTimeout(parent, 1h);
    last = child;
  }
  EXPECT_TRUE(last.expired());
  // The parent keeps no registration of its dead children: cancelling touches none of them.
  parent->Cancel();
}

TEST(ContextTest, WaitersWakeWhenTheContextEnds) {
  auto context = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    context->Cancel();
  });
  context->Wait();
  EXPECT_TRUE(context->Done());
  canceller.join();
}

}  // namespace
}  // namespace rpc
