#include "tunnel/tunnel_stream.h"

#include <atomic>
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
// readers), and chunks sent to leave with their sender's next frame.
struct HeldCase {
  const char* name;
  uint32_t frames;
  ServerToClient (*make)(uint32_t n);
  bool post;  // else sent with Flush::kWithNext, but for the last
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

ServerToClient WindowUpdate(uint32_t n) { return Frame(1, n); }

ServerToClient Chunk(uint32_t n) {
  ServerToClient frame;
  frame.set_stream_id(1);
  frame.set_more_response_data(std::to_string(n) + std::string(16384, 'c'));
  return frame;
}

class HeldFramesTest : public TunnelStreamTest, public ::testing::WithParamInterface<HeldCase> {};

// While the gateway does not read and a sender's write is held up, the frames held for senders
// that went on queue only so far: then a sender waits until its frame is written, as one that does
// not go on does. Nothing is lost once the gateway reads again.
TEST_P(HeldFramesTest, QueueOnlySoFarWhileTheGatewayDoesNotRead) {
  const HeldCase& c = GetParam();
  tunnel_->StopReading();
  // The sender sends until the connection takes no more (some 10 MiB here), then holds the writing.
  std::atomic<int> sent{0};
  std::atomic<bool> enough{false};
  std::thread sender([&] {
    const std::string large(1 << 20, 'l');
    while (!enough) {
      ServerToClient frame;
      frame.set_stream_id(2);
      frame.set_more_response_data(large);
      EXPECT_TRUE(stream_->Send(frame).ok());
      sent++;
    }
  });
  // Held up: no send has gone for a second, where one goes in a millisecond when there is room.
  for (int before = -1; before != sent;) {
    before = sent;
    std::this_thread::sleep_for(1s);
  }
  std::atomic<uint32_t> handed{0};
  std::thread handing([&] {
    for (uint32_t n = 1; n <= c.frames; ++n) {
      if (c.post) {
        stream_->Post(c.make(n));
      } else {
        // As a call's sender does: the last chunk of the run goes at once.
        EXPECT_TRUE(stream_->Send(c.make(n), n < c.frames ? Flush::kWithNext : Flush::kNow).ok());
      }
      handed++;
    }
  });
  // The last frame, which goes at once, would wait for its write whatever the stream held.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(handed, c.frames - 1) << "every frame was queued while the gateway did not read";

  enough = true;
  tunnel_->ResumeReading();
  handing.join();
  sender.join();
  for (uint32_t n = 1; n <= c.frames; ++n) {
    std::optional<ServerToClient> frame = tunnel_->Next(1);
    ASSERT_TRUE(frame.has_value()) << "frame " << n;
    ASSERT_EQ(frame->SerializeAsString(), c.make(n).SerializeAsString()) << "frame " << n;
  }
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(tunnel_->Next(2).has_value()) << "large frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Held, HeldFramesTest,
                         ::testing::Values(HeldCase{"PostedWindowUpdates", 20000, WindowUpdate, true},
                                           HeldCase{"ChunksSentWithTheNext", 256, Chunk, false}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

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

}  // namespace
}  // namespace tunnel
