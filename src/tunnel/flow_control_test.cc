#include "tunnel/flow_control.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

Frame Data(size_t size, bool first = false) {
  Frame frame;
  if (first) {
    frame.mutable_request_message()->set_size(static_cast<uint32_t>(size));
    frame.mutable_request_message()->set_data(std::string(size, 'd'));
  } else {
    frame.set_more_request_data(std::string(size, 'd'));
  }
  return frame;
}

TEST(WindowedReceiverTest, HoldsExactlyTheWindowAndGrantsWhatIsConsumed) {
  std::vector<std::pair<uint32_t, bool>> grants;  // and whether the next grant follows at once
  auto receiver = NewWindowedReceiver([&](uint32_t n, bool next_follows) {
    grants.emplace_back(n, next_follows);
  });
  EXPECT_TRUE(receiver->Accept(Data(65536 - 10, true)).ok());
  EXPECT_TRUE(receiver->Accept(Data(10)).ok());
  EXPECT_EQ(receiver->Accept(Data(1)), WindowExceeded());
  EXPECT_TRUE(receiver->Accept(Data(0)).ok());  // no payload, no window
  ASSERT_TRUE(receiver->Dequeue(65536));
  EXPECT_TRUE(receiver->Accept(Data(1)).ok());  // room again
  receiver->Close();
  EXPECT_TRUE(receiver->Accept(Data(1)).ok());  // dropped after close
  int drained = 0;
  for (uint64_t missing : {10, 0, 1}) drained += receiver->Dequeue(missing).has_value();
  EXPECT_FALSE(receiver->Dequeue(0));
  EXPECT_EQ(drained, 3);  // queued frames still come out after close
  // The reader goes on only while its message misses more than the frame brought, and only to a
  // frame with payload.
  EXPECT_EQ(grants, (std::vector<std::pair<uint32_t, bool>>{{65526, true}, {10, false}, {1, false}}));
}

TEST(WindowedReceiverTest, AGrantIsFollowedOnlyWhenTheReaderGoesOnToQueuedPayload) {
  struct Case {
    uint64_t still_missing;
    bool queued_behind;
    bool next_follows;
  };
  const Case cases[] = {
      {100, true, true},    // the message needs more and more is there
      {10, true, false},    // this frame completes the message
      {0, true, false},     // between messages: the frame was an envelope of unknown extent
      {100, false, false},  // nothing queued behind
  };
  for (const Case& c : cases) {
    std::optional<bool> follows;
    auto receiver = NewWindowedReceiver([&](uint32_t, bool next) { follows = next; });
    ASSERT_TRUE(receiver->Accept(Data(10)).ok());
    if (c.queued_behind) {
      ASSERT_TRUE(receiver->Accept(Data(5)).ok());
    }
    ASSERT_TRUE(receiver->Dequeue(c.still_missing));
    EXPECT_EQ(follows, c.next_follows) << c.still_missing << " " << c.queued_behind;
  }
}

TEST(WindowedReceiverTest, CancelDropsQueuedFramesAndWakesTheReader) {
  auto receiver = NewWindowedReceiver([](uint32_t, bool) {});
  auto reader = std::async(std::launch::async, [&] { return receiver->Dequeue(0).has_value(); });
  std::this_thread::sleep_for(20ms);
  receiver->Cancel();
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(receiver->Accept(Data(5)).ok());  // still counted, never handed out
  EXPECT_FALSE(receiver->Dequeue(0));
}

TEST(UnwindowedReceiverTest, OneSlotHoldsUpTheProducerUntilTaken) {
  auto receiver = NewUnwindowedReceiver();
  EXPECT_TRUE(receiver->Accept(Data(1)).ok());
  auto second = std::async(std::launch::async, [&] { return receiver->Accept(Data(2)); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(receiver->Dequeue(0));
  EXPECT_TRUE(second.get().ok());
  receiver->Close();
  EXPECT_TRUE(receiver->Dequeue(0));  // the frame already held still comes out
  EXPECT_FALSE(receiver->Dequeue(0));
}

// What a sender handed out, from whichever thread it sent on.
struct Sent {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<size_t> chunks;
  std::vector<uint32_t> totals;
  std::vector<bool> firsts;
  std::vector<bool> more_follows;  // the sender sends the next chunk right away

  // The chunk sizes once at least `count` chunks are out (what there is after 10 s otherwise).
  std::vector<size_t> WaitChunks(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, 10s, [&] { return chunks.size() >= count; });
    return chunks;
  }
};

SendChunk Record(Sent& sent) {
  return [&sent](std::string_view chunk, uint32_t total, bool first, bool more_follows) {
    std::lock_guard<std::mutex> lock(sent.mu);
    sent.changed.notify_all();
    sent.chunks.push_back(chunk.size());
    sent.totals.push_back(total);
    sent.firsts.push_back(first);
    sent.more_follows.push_back(more_follows);
    return Status();
  };
}

TEST(SenderTest, ChunksAndWindows) {
  Sent zero;
  EXPECT_TRUE(NewUnwindowedSender(Record(zero))->Send(std::string(40000, 'x')).ok());
  EXPECT_EQ(zero.chunks, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(zero.firsts, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(zero.totals, (std::vector<uint32_t>{40000, 40000, 40000}));
  EXPECT_EQ(zero.more_follows, (std::vector<bool>{true, true, false}));

  Sent empty;
  EXPECT_TRUE(NewUnwindowedSender(Record(empty))->Send("").ok());
  EXPECT_EQ(empty.chunks, (std::vector<size_t>{0}));

  auto context = rpc::Context::WithCancel(rpc::Context::Background());
  Sent windowed;
  auto sender = NewWindowedSender(context, Record(windowed), 10000);
  auto sending = std::async(std::launch::async, [&] { return sender->Send(std::string(30000, 'y')); });
  windowed.WaitChunks(1);
  // The rest waits for window.
  EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(windowed.WaitChunks(1), (std::vector<size_t>{10000}));
  sender->UpdateWindow(50000);
  EXPECT_TRUE(sending.get().ok());
  EXPECT_EQ(windowed.chunks, (std::vector<size_t>{10000, 16384, 3616}));
  // Only a chunk whose successor has window already is sent as followed at once.
  EXPECT_EQ(windowed.more_follows, (std::vector<bool>{false, true, false}));
}

TEST(SenderTest, WindowedSendEndsWithItsContext) {
  auto context = rpc::Context::WithCancel(rpc::Context::Background());
  Sent sent;
  auto sender = NewWindowedSender(context, Record(sent), 0);
  auto sending = std::async(std::launch::async, [&] { return sender->Send(""); });
  EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);  // even 0 bytes wait for window
  context->Cancel();
  EXPECT_EQ(sending.get().message(), "context canceled");
  EXPECT_TRUE(sent.chunks.empty());
}

TEST(SenderTest, WindowSaturatesInsteadOfWrapping) {
  Sent sent;
  auto sender = NewWindowedSender(rpc::Context::Background(), Record(sent), 4294967295u);
  sender->UpdateWindow(10);  // would wrap to 9
  EXPECT_TRUE(sender->Send(std::string(100, 'z')).ok());
  EXPECT_EQ(sent.chunks, (std::vector<size_t>{100}));
}

TEST(SenderTest, OversizedMessagesAreRefused) {
  EXPECT_EQ(CheckMessageSize(4294967296ull).message(),
            "serialized message is too large: 4294967296 bytes > maximum 4294967295 bytes");
  EXPECT_TRUE(CheckMessageSize(4294967295ull).ok());
}

}  // namespace
}  // namespace tunnel
