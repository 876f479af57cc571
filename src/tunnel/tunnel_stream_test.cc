#include "tunnel/tunnel_stream.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_gateway.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using revtunnel::v1::ServerToClient;

ServerToClient Frame(int64_t id, uint32_t n) {
  ServerToClient frame;
  frame.set_stream_id(id);
  frame.set_window_update(n);
  return frame;
}

// A tunnel stream opened to a test gateway; the gateway ends it normally at the end of each case.
class TunnelStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.Start();
    auto opened = OpenReverseTunnel(fakes::TunnelStub(gateway_.address()), context_, {});
    ASSERT_TRUE(opened.ok());
    stream_ = opened->stream;
    tunnel_ = gateway_.Accept();
    ASSERT_NE(tunnel_, nullptr);
  }
  void TearDown() override {
    if (!tunnel_) return;
    tunnel_->Close();
    revtunnel::v1::ClientToServer ignored;
    EXPECT_FALSE(stream_->Recv(&ignored));
    EXPECT_TRUE(stream_->Finish().ok());
  }

  fakes::TestGateway gateway_;
  std::shared_ptr<rpc::Context> context_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::shared_ptr<TunnelStream> stream_;
  std::shared_ptr<fakes::GatewayTunnel> tunnel_;
};

// Frames sent and posted from many threads at once all arrive, each thread's in its own order,
// and a half-close goes out after every frame handed over before it.
TEST_F(TunnelStreamTest, FramesFromManyThreadsAllArriveInTheirOrder) {
  constexpr int kThreads = 8;
  constexpr uint32_t kFrames = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t n = 1; n <= kFrames; ++n) {
        if (t % 2 == 0) {
          EXPECT_TRUE(stream_->Send(Frame(t, n)).ok());
        } else {
          stream_->Post(Frame(t, n));
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  stream_->CloseSend();
  EXPECT_FALSE(stream_->Send(Frame(0, 1)).ok());

  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t n = 1; n <= kFrames; ++n) {
      std::optional<ServerToClient> frame = tunnel_->Next(t);
      ASSERT_TRUE(frame.has_value()) << "thread " << t << " frame " << n;
      ASSERT_EQ(frame->window_update(), n) << "thread " << t;
    }
  }
  EXPECT_TRUE(tunnel_->WaitEnded());
}

// Frames the stream holds for senders that went on: posted ones (the window updates of calls'
// readers), chunks sent to leave with their sender's next frame, and chunks sent to go at once.
enum class Handing { kPost, kSendWithNext, kSendNow };
struct HeldCase {
  const char* name;
  uint32_t frames;
  ServerToClient (*make)(uint32_t n);
  Handing handing;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

ServerToClient WindowUpdate(uint32_t n) { return Frame(1, n); }

ServerToClient Chunk(uint32_t n) {
  ServerToClient frame;
  frame.set_stream_id(1);
  frame.set_more_response_data(std::to_string(n) + std::string(16384, 'c'));
  return frame;
}

class HeldFramesTest : public TunnelStreamTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  // Sends frames of 1 MiB on id 2 from a thread of its own until the connection takes no more
  // (some 10 MiB here), so that the next write is held up: the sender then waits in its send while
  // the gateway does not read. Returns once no send has gone for a second, where one goes in a
  // millisecond when there is room. The thread stops once `enough_` is set and its send returns, or
  // at a failed send.
  void FillTheConnection() {
    filler_ = std::thread([&] {
      const std::string large(1 << 20, 'l');
      while (!enough_) {
        ServerToClient frame;
        frame.set_stream_id(2);
        frame.set_more_response_data(large);
        if (!stream_->Send(frame).ok()) return;
        filled_++;
      }
    });
    for (int before = -1; before != filled_;) {
      before = filled_;
      std::this_thread::sleep_for(1s);
    }
  }
  void TearDown() override {
    enough_ = true;
    if (tunnel_) tunnel_->ResumeReading();
    if (filler_.joinable()) filler_.join();
    TunnelStreamTest::TearDown();
  }

  std::thread filler_;
  std::atomic<int> filled_{0};  // large frames sent
  std::atomic<bool> enough_{false};
};

// While the gateway does not read and a sender's write is held up, a sender goes on as soon as the
// stream holds its frame, and the frames held for senders that went on queue only so far: then a
// sender waits until its frame is written. Nothing is lost once the gateway reads again.
TEST_P(HeldFramesTest, QueueOnlySoFarWhileTheGatewayDoesNotRead) {
  const HeldCase& c = GetParam();
  tunnel_->StopReading();
  FillTheConnection();
  std::atomic<uint32_t> handed{0};
  std::thread handing([&] {
    for (uint32_t n = 1; n <= c.frames; ++n) {
      switch (c.handing) {
        case Handing::kPost:
          stream_->Post(c.make(n));
          break;
        case Handing::kSendWithNext:
          // As a call's sender does: the last chunk of the run goes at once.
          EXPECT_TRUE(stream_->Send(c.make(n), n < c.frames ? Flush::kWithNext : Flush::kNow).ok());
          break;
        case Handing::kSendNow:
          EXPECT_TRUE(stream_->Send(c.make(n)).ok());
          break;
      }
      handed++;
    }
  });
  // No write can end meanwhile: a sender that goes on does so before its frame is written.
  for (int waited = 0; handed == 0 && waited < 100; ++waited) std::this_thread::sleep_for(100ms);
  EXPECT_GT(handed, 0u) << "the sender waited for its first frame's write";
  std::this_thread::sleep_for(1s);
  EXPECT_LT(handed, c.frames - 1) << "every frame was queued while the gateway did not read";

  enough_ = true;
  tunnel_->ResumeReading();
  handing.join();
  filler_.join();
  for (uint32_t n = 1; n <= c.frames; ++n) {
    std::optional<ServerToClient> frame = tunnel_->Next(1);
    ASSERT_TRUE(frame.has_value()) << "frame " << n;
    ASSERT_EQ(frame->SerializeAsString(), c.make(n).SerializeAsString()) << "frame " << n;
  }
  for (int i = 0; i < filled_; ++i) ASSERT_TRUE(tunnel_->Next(2).has_value()) << "large frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Held, HeldFramesTest,
                         ::testing::Values(HeldCase{"PostedWindowUpdates", 20000, WindowUpdate, Handing::kPost},
                                           HeldCase{"ChunksSentWithTheNext", 256, Chunk, Handing::kSendWithNext},
                                           HeldCase{"ChunksSentAtOnce", 256, Chunk, Handing::kSendNow}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

using HeldFrameFailureTest = HeldFramesTest;

// A frame the stream held, which then fails to go out as the gateway ends the tunnel unread, is not
// lost unseen: its sender's next send fails, and so does every later one.
TEST_F(HeldFrameFailureTest, ShowsOnTheSendersNextSend) {
  tunnel_->StopReading();
  FillTheConnection();
  ASSERT_TRUE(stream_->Send(Chunk(1)).ok());
  tunnel_->Close();
  // The held-up write fails, and with it the held frame queued behind it.
  filler_.join();
  EXPECT_FALSE(stream_->Send(Chunk(2)).ok()) << "the next send after a held frame's failed write was taken";
  EXPECT_FALSE(stream_->Send(Chunk(3)).ok());
  revtunnel::v1::ClientToServer ignored;
  EXPECT_FALSE(stream_->Recv(&ignored));
  // The gateway ended the tunnel normally.
  EXPECT_TRUE(stream_->Finish().ok());
  tunnel_ = nullptr;
}

// The test gateway reads no more once it has closed the tunnel, even when a test lets it read again
// after the close: gRPC would take a read started then for a call it has already ended, and end
// that call a second time. Each round leaves a different gap between the close and the resume.
TEST(TestGatewayTest, ReadingAgainAfterTheCloseStartsNoRead) {
  fakes::TestGateway gateway;
  gateway.Start();
  for (int round = 0; round < 100; ++round) {
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    auto opened = OpenReverseTunnel(fakes::TunnelStub(gateway.address()), context, {});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway.Accept();
    ASSERT_NE(tunnel, nullptr);
    // No read under way once the gateway has read this frame.
    tunnel->StopReading();
    ASSERT_TRUE(opened->stream->Send(Frame(1, 1)).ok());
    ASSERT_TRUE(tunnel->Next(1).has_value());
    tunnel->Close();
    revtunnel::v1::ClientToServer ignored;
    EXPECT_FALSE(opened->stream->Recv(&ignored));
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50 * 10));
    tunnel->ResumeReading();
    EXPECT_TRUE(opened->stream->Finish().ok());
  }
}

// The wait for a tunnel's headers is drawn for each tunnel within a fifth of the stall time either
// way, over the whole of that range.
TEST(HeadersWaitTest, IsDrawnWithinAFifthOfTheStallTimeEitherWay) {
  constexpr int kDraws = 1000;
  const std::chrono::milliseconds stalls[] = {kStallTimeout, 200ms};
  for (std::chrono::milliseconds stall : stalls) {
    SCOPED_TRACE(testing::Message() << "stall time " << stall.count() << " ms");
    const std::chrono::milliseconds low = stall * 4 / 5;
    const std::chrono::milliseconds high = stall * 6 / 5;
    std::vector<int> tenths(10);
    for (int draw = 0; draw < kDraws; ++draw) {
      const std::chrono::milliseconds wait = HeadersWait(stall);
      ASSERT_GE(wait.count(), low.count());
      ASSERT_LE(wait.count(), high.count());
      tenths[std::min<int64_t>((wait - low) * 10 / (high - low), 9)]++;
    }
    for (int tenth = 0; tenth < 10; ++tenth) EXPECT_GE(tenths[tenth], kDraws / 20) << "tenth " << tenth;
  }
}

// Tunnels opened together to a gateway that takes them and never sends their headers each wait
// the time drawn for them: none less than four fifths of the stall time, and of 40, some more than
// a tenth past it (each has a chance of a quarter), where tunnels that all waited the stall time
// itself would have ended together (measured: within 50 ms of it, of a second). The tunnel says
// what the waits were drawn around.
TEST(HeadersWaitTest, TunnelsOpenedTogetherWaitForHeadersAsLongAsDrawnForEach) {
  fakes::TestGateway gateway({.negotiate = true, .send_headers = false});
  gateway.Start();
  constexpr std::chrono::milliseconds kStall = 1s;
  constexpr int kTunnels = 40;
  std::vector<std::future<std::chrono::milliseconds>> waits;
  for (int tunnel = 0; tunnel < kTunnels; ++tunnel) {
    waits.push_back(std::async(std::launch::async, [&] {
      auto context = rpc::Context::WithCancel(rpc::Context::Background());
      const auto began = std::chrono::steady_clock::now();
      auto opened = OpenReverseTunnel(fakes::TunnelStub(gateway.address()), context, {}, kStall);
      const auto waited = std::chrono::steady_clock::now() - began;
      EXPECT_FALSE(opened.ok());
      EXPECT_EQ(opened.status().message(), "the tunnel gateway sent no response headers within about 1 s");
      return std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    }));
  }
  std::vector<std::chrono::milliseconds> waited;
  for (auto& wait : waits) waited.push_back(wait.get());
  const auto [shortest, longest] = std::minmax_element(waited.begin(), waited.end());
  EXPECT_GE(shortest->count(), (kStall * 4 / 5).count());
  EXPECT_GT(longest->count(), (kStall * 11 / 10).count()) << "every tunnel waited about the stall time";
}

}  // namespace
}  // namespace tunnel
