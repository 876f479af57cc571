// A served tunnel over a stream held in memory, where the test decides when the robot's writes go
// out: what the reading thread and the server must not wait for, and what a call must not keep.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/client_frames.h"
#include "fakes/echo_service.h"
#include "rpc/call.h"
#include "support/budget.h"
#include "support/pool_threads.h"
#include "support/threads.h"
#include "tunnel/flow_control.h"
#include "tunnel/reverse_tunnel_server.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Code;

// The gateway's end of the stream: the test queues its frames and reads the robot's, per stream id.
// Writes of one stream id, the next response message of one, and the half-close, can be held until
// released. A held write holds only its own sender: the others' frames still go out.
class ScriptedStream : public TunnelStream {
 public:
  Status Send(const ServerToClient& frame, Flush) override {
    std::unique_lock<std::mutex> lock(mu_);
    bool held_message = frame.stream_id() == held_message_id_ && frame.has_response_message();
    if (held_message) held_message_id_ = kNone;
    // Window updates are posted by the reader and not held: only the call's response frames are.
    bool held_call = hold_all_ || (frame.stream_id() == held_id_ && !frame.has_window_update());
    WaitWhileHeld(lock, held_message || held_call);
    if (closed_) return rpc::EndOfStream();
    sent_[frame.stream_id()].push_back(frame);
    // A gateway may open the id again as soon as it reads the id's close_stream.
    if (frame.has_close_stream()) {
      auto reopen = reopen_.extract(frame.stream_id());
      if (!reopen.empty()) {
        for (ClientToServer& next : reopen.mapped()) incoming_.push_back(std::move(next));
      }
    }
    changed_.notify_all();
    return Status();
  }
  bool Recv(ClientToServer* frame) override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !incoming_.empty() || ended_; });
    if (incoming_.empty()) return false;
    *frame = std::move(incoming_.front());
    incoming_.pop_front();
    changed_.notify_all();
    return true;
  }
  void CloseSend() override {
    std::unique_lock<std::mutex> lock(mu_);
    WaitWhileHeld(lock, hold_close_);
    closed_ = true;
  }
  void Cancel() override { End(); }
  Status Finish() override { return Status(); }

  // ---- the test's side ----
  void Push(ClientToServer frame) {
    std::lock_guard<std::mutex> lock(mu_);
    incoming_.push_back(std::move(frame));
    changed_.notify_all();
  }
  // The gateway ends the tunnel: Recv gives false once the queued frames are read.
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  void HoldWrites(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    held_id_ = id;
  }
  // The gateway stops reading: every write is held, the settings frame's and window updates too.
  void HoldAll() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_all_ = true;
  }
  void HoldNextMessage(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    held_message_id_ = id;
  }
  // The next close_stream on `id` is answered at once with `frames`, before the robot's next write.
  void ReopenOnClose(int64_t id, std::vector<ClientToServer> frames) {
    std::lock_guard<std::mutex> lock(mu_);
    reopen_[id] = std::move(frames);
  }
  void HoldCloseSend() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_close_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_id_ = kNone;
    held_message_id_ = kNone;
    hold_all_ = false;
    hold_close_ = false;
    releases_++;
    changed_.notify_all();
  }
  // Waits until a held write (or half-close) waits for Release.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return held_ > 0; });
  }
  int held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  // Waits until the robot has read all but `count` of the frames pushed; false when it has not
  // within 10 s.
  bool WaitUntilUnread(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return incoming_.size() <= count; });
  }
  size_t unread() {
    std::lock_guard<std::mutex> lock(mu_);
    return incoming_.size();
  }
  // The robot's frames on `id` once `count` of them are of the `kind` given, or once the tunnel
  // has ended.
  std::vector<ServerToClient> FramesUntil(int64_t id, ServerToClient::FrameCase kind, int count) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, 10s, [&] {
      if (ended_) return true;
      int seen = 0;
      for (const auto& frame : sent_[id]) seen += frame.frame_case() == kind;
      return seen >= count;
    });
    return sent_[id];
  }
  std::vector<ServerToClient> FramesUntilClose(int64_t id) {
    return FramesUntil(id, ServerToClient::kCloseStream, 1);
  }

 private:
  static constexpr int64_t kNone = -2;

  void WaitWhileHeld(std::unique_lock<std::mutex>& lock, bool held) {
    if (!held) return;
    held_++;
    changed_.notify_all();
    uint64_t releases = releases_;
    changed_.wait(lock, [&] { return releases_ != releases; });
    held_--;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ClientToServer> incoming_;
  std::map<int64_t, std::vector<ServerToClient>> sent_;
  std::map<int64_t, std::vector<ClientToServer>> reopen_;  // by id: what its next close_stream brings
  int64_t held_id_ = kNone;
  int64_t held_message_id_ = kNone;  // until its next response message is held
  bool hold_all_ = false;
  bool hold_close_ = false;
  uint64_t releases_ = 0;  // Release calls so far
  int held_ = 0;           // writes waiting for Release
  bool closed_ = false;
  bool ended_ = false;
};

using fakes::frames::Cancel;
using fakes::frames::Envelope;
using fakes::frames::More;
using fakes::frames::HalfClose;
using fakes::frames::NewStream;

// A whole request message of the echo service in one frame.
ClientToServer Message(int64_t id, const std::string& text) {
  rpctest::EchoRequest request;
  request.set_text(text);
  return fakes::frames::Envelope(id, static_cast<uint32_t>(request.ByteSizeLong()), request.SerializeAsString());
}

// The frames of the calls themselves, without the window updates.
std::vector<ServerToClient> CallFrames(const std::vector<ServerToClient>& frames) {
  std::vector<ServerToClient> calls;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(calls),
               [](const ServerToClient& frame) { return !frame.has_window_update(); });
  return calls;
}

std::vector<ServerToClient::FrameCase> Kinds(const std::vector<ServerToClient>& frames) {
  std::vector<ServerToClient::FrameCase> kinds;
  for (const auto& frame : CallFrames(frames)) kinds.push_back(frame.frame_case());
  return kinds;
}

// An echo service whose unary handler, for the text "block", waits until the test releases it,
// whatever happens to its call; it keeps the thread each unary call ran on.
class BlockingEcho : public fakes::EchoService {
 public:
  support::Result<rpctest::EchoReply> Unary(rpc::CallContext& call, const rpctest::EchoRequest& request) override {
    last_thread = gettid();
    if (request.text() == "block") {
      entered.set_value();
      released.get_future().wait();
    }
    return fakes::EchoService::Unary(call, request);
  }
  std::promise<void> entered;
  std::promise<void> released;
  std::atomic<pid_t> last_thread{0};
};

// The threads of this process, as the system counts them, but those that wait in the pool.
int ThreadCount() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    if (!std::getline(std::ifstream(task.path() / "comm"), name)) continue;  // ended meanwhile
    count += name == support::kIdleThreadName ? 0 : 1;
  }
  return count;
}

class ServedTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<ReverseTunnelServer>(nullptr, server_options_);
    rpctest::RegisterEchoServer(*server_, echo_);
    serving_ = std::thread([this, stream = stream_]() mutable {
      ended_ = server_->ServeStream(context_, std::move(stream), {});
    });
  }
  void TearDown() override {
    if (stream_) {
      stream_->Release();
      stream_->End();
    }
    if (serving_.joinable()) serving_.join();
  }

  std::shared_ptr<rpc::Context> context_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::shared_ptr<BlockingEcho> echo_ = std::make_shared<BlockingEcho>();
  ReverseTunnelServer::Options server_options_;
  std::shared_ptr<ReverseTunnelServer> server_;
  std::shared_ptr<ScriptedStream> stream_ = std::make_shared<ScriptedStream>();
  std::thread serving_;
  Status ended_;
};

constexpr auto kHeaders = ServerToClient::kResponseHeaders;
constexpr auto kMessage = ServerToClient::kResponseMessage;
constexpr auto kClose = ServerToClient::kCloseStream;

// A cancel for a call whose response the gateway does not take yet ends that call without holding
// up the reading of the other calls' frames; once the held write goes out, the call closes, and
// the reply that was not under way when it ended never starts.
TEST_F(ServedTunnelTest, ACancelDoesNotWaitForTheCallsHeldWrite) {
  stream_->HoldWrites(1);
  stream_->Push(NewStream(1, "/rpctest.Echo/Bidi"));
  stream_->Push(Message(1, "slow"));
  ASSERT_TRUE(stream_->WaitUntilHeld());
  stream_->Push(Cancel(1));

  stream_->Push(NewStream(2, "/rpctest.Echo/Unary"));
  stream_->Push(Message(2, "other"));
  stream_->Push(HalfClose(2));
  std::vector<ServerToClient> other = stream_->FramesUntilClose(2);
  EXPECT_EQ(Kinds(other), (std::vector{kHeaders, kMessage, kClose}));
  EXPECT_EQ(stream_->held(), 1) << "the first call's write should still be held";

  stream_->Release();
  std::vector<ServerToClient> cancelled = stream_->FramesUntilClose(1);
  ASSERT_EQ(Kinds(cancelled), (std::vector{kHeaders, kClose}));
  EXPECT_EQ(cancelled.back().close_stream().status().message(), "context canceled");
  EXPECT_EQ(cancelled.back().close_stream().status().code(), static_cast<int32_t>(Code::kUnknown));
}

// The gateway may open a call on the id of one it cancelled at once. The new call is served, but
// the gateway sees every frame of the old call, its close_stream last, before any of the new one,
// even while a reply of the old call is held in the tunnel.
TEST_F(ServedTunnelTest, ANewCallOnACancelledCallsIdSpeaksAfterTheOldCallsLastFrame) {
  stream_->HoldNextMessage(1);
  stream_->Push(NewStream(1, "/rpctest.Echo/Bidi"));
  stream_->Push(Message(1, "old"));
  ASSERT_TRUE(stream_->WaitUntilHeld());
  stream_->Push(Cancel(1));
  stream_->Push(NewStream(1, "/rpctest.Echo/Bidi"));
  stream_->Push(Message(1, "fresh"));
  // Meanwhile the reading goes on.
  stream_->Push(NewStream(2, "/rpctest.Echo/Unary"));
  stream_->Push(Message(2, "other"));
  stream_->Push(HalfClose(2));
  EXPECT_EQ(Kinds(stream_->FramesUntilClose(2)), (std::vector{kHeaders, kMessage, kClose}));

  stream_->Release();
  stream_->FramesUntil(1, kMessage, 2);  // the new call has taken its request
  stream_->Push(HalfClose(1));
  std::vector<ServerToClient> frames = stream_->FramesUntil(1, kClose, 2);
  ASSERT_EQ(Kinds(frames), (std::vector{kHeaders, kMessage, kClose, kHeaders, kMessage, kClose}));
  std::vector<ServerToClient> calls;  // without the window updates
  std::vector<int> updates(1);        // window updates of each call, up to its close_stream
  for (const ServerToClient& frame : frames) {
    if (frame.has_window_update()) {
      updates.back()++;
      continue;
    }
    calls.push_back(frame);
    if (frame.has_close_stream()) updates.push_back(0);
  }
  auto text = [](const ServerToClient& frame) {
    rpctest::EchoReply reply;
    reply.ParseFromString(frame.response_message().data());
    return reply.text();
  };
  EXPECT_EQ(text(calls[1]), "old");
  EXPECT_EQ(calls[2].close_stream().status().message(), "context canceled");
  EXPECT_EQ(text(calls[4]), "fresh");
  EXPECT_FALSE(calls[5].close_stream().has_status());
  // Each call took one request and granted its window back before its close_stream.
  EXPECT_EQ(updates, (std::vector{1, 1, 0}));
}

// What comes next on the id of a cancelled call whose reply is held waits for its close_stream
// too: a refusal, and a call that ends (here by its deadline) before its turn, whose handler is
// not held up meanwhile.
TEST_F(ServedTunnelTest, WhatComesNextOnTheIdOfAHeldCallWaitsForItsClose) {
  struct Case {
    const char* name;
    ClientToServer next;
    std::vector<ServerToClient::FrameCase> kinds;  // on the id, the old call's first
    std::string closed_with;                       // the status message of the next one's close
    bool next_handler_ends_while_held;
  };
  const Case cases[] = {
      {"refusal", NewStream(1, "/rpctest.Echo/Nope"), {kHeaders, kMessage, kClose, kClose},
       "rpctest.Echo/Nope not implemented", false},
      {"call past its deadline",
       NewStream(1, "/rpctest.Echo/Bidi", 1, 65536, {{"grpc-timeout", {"50m"}}}),
       {kHeaders, kMessage, kClose, kHeaders, kClose}, "context deadline exceeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a tunnel of its own for each case
    stream_ = std::make_shared<ScriptedStream>();
    SetUp();
    stream_->HoldNextMessage(1);
    stream_->Push(NewStream(1, "/rpctest.Echo/Bidi"));
    stream_->Push(Message(1, "old"));
    ASSERT_TRUE(stream_->WaitUntilHeld());
    stream_->Push(Cancel(1));
    stream_->Push(c.next);
    stream_->Push(Message(1, "next"));
    if (c.next_handler_ends_while_held) {
      EXPECT_EQ(echo_->WaitForFinish().message(), c.closed_with);
    }
    stream_->Release();
    std::vector<ServerToClient> frames = stream_->FramesUntil(1, kClose, 2);
    EXPECT_EQ(Kinds(frames), c.kinds);
    EXPECT_EQ(frames.back().close_stream().status().message(), c.closed_with);
    EXPECT_EQ(echo_->WaitForFinish().message(), "context canceled");  // the old call's handler
  }
}

// A gateway that opens an id again while its call is open gets a refusal when the server is closing
// or the revision is unknown (both are refused before the id is looked at). The refusal cannot wait
// for the open call, but the next call on the id waits for it, even when the tunnel's sending
// thread is held up by another call's closing frames.
TEST_F(ServedTunnelTest, ARefusalOnAnOpenIdGoesBeforeTheIdsNextCall) {
  stream_->HoldWrites(9);
  stream_->Push(NewStream(9, "/rpctest.Echo/Bidi"));
  stream_->Push(Message(9, "slow"));
  ASSERT_TRUE(stream_->WaitUntilHeld());
  stream_->Push(Cancel(9));  // its closing frames hold up the sending thread

  stream_->Push(NewStream(5, "/rpctest.Echo/Unary"));
  stream_->Push(NewStream(5, "/rpctest.Echo/Unary", 7));
  stream_->Push(Message(5, "first"));
  stream_->Push(HalfClose(5));
  stream_->FramesUntil(5, kClose, 1);
  stream_->Push(NewStream(5, "/rpctest.Echo/Unary"));
  stream_->Push(Message(5, "second"));
  stream_->Push(HalfClose(5));
  stream_->Release();
  // Whether the first call grants its window back before its close_stream depends on whether its
  // handler takes the message before the half-close is read: only the calls' frames are compared.
  std::vector<ServerToClient> calls = CallFrames(stream_->FramesUntil(5, kClose, 3));
  ASSERT_EQ(Kinds(calls), (std::vector{kHeaders, kMessage, kClose, kClose, kHeaders, kMessage, kClose}));
  EXPECT_EQ(calls[3].close_stream().status().message(),
            "server does not support protocol revision 7");
}

// A gateway may open a call on an id the moment it reads the id's close_stream, however the call
// before ended there: the id is free by then, and the new call is served.
TEST_F(ServedTunnelTest, AnIdIsFreeForANewCallOnceItsCloseStreamIsOut) {
  ClientToServer no_kind;
  no_kind.set_stream_id(1);
  const std::string beyond_window(kInitialWindowSize + 1, 'x');
  struct Case {
    const char* ending;
    std::vector<ClientToServer> frames;
  };
  const Case cases[] = {
      {"its handler returns", {NewStream(1, "/rpctest.Echo/Unary"), Message(1, "one"), HalfClose(1)}},
      {"a second request to a unary call",
       {NewStream(1, "/rpctest.Echo/Unary"), Message(1, "one"), Message(1, "two")}},
      {"an envelope before the message under way is whole",
       {NewStream(1, "/rpctest.Echo/Bidi"), Envelope(1, 8, "ab"), Envelope(1, 8, "cd")}},
      {"more data than its envelope announced",
       {NewStream(1, "/rpctest.Echo/Bidi"), Envelope(1, 3, "ab"), More(1, "cdef")}},
      {"a cancel", {NewStream(1, "/rpctest.Echo/Bidi"), Cancel(1)}},
      {"its deadline", {NewStream(1, "/rpctest.Echo/Bidi", 1, 65536, {{"grpc-timeout", {"1m"}}})}},
      {"a frame of no kind", {NewStream(1, "/rpctest.Echo/Bidi"), no_kind}},
      {"a window overrun",
       {NewStream(1, "/rpctest.Echo/Bidi"),
        Envelope(1, static_cast<uint32_t>(beyond_window.size()), beyond_window)}},
      {"a refusal", {NewStream(1, "/rpctest.Echo/Nope")}},
  };
  // Enough rounds for a close_stream that overtakes the id's release to show on one core.
  constexpr int kRounds = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    TearDown();  // a tunnel of its own for each case
    stream_ = std::make_shared<ScriptedStream>();
    SetUp();
    for (int round = 1; round <= kRounds; ++round) {
      stream_->ReopenOnClose(1, {NewStream(1, "/rpctest.Echo/Unary"), Message(1, "again"), HalfClose(1)});
      for (const ClientToServer& frame : c.frames) stream_->Push(frame);
      std::vector<ServerToClient> calls = CallFrames(stream_->FramesUntil(1, kClose, 2 * round));
      auto closes = std::count_if(calls.begin(), calls.end(),
                                  [](const ServerToClient& frame) { return frame.has_close_stream(); });
      if (closes != 2 * round) {
        ADD_FAILURE() << "round " << round << ": the call opened on the close_stream was not served";
        break;
      }
      EXPECT_FALSE(calls.back().close_stream().has_status())
          << "round " << round << ": " << calls.back().close_stream().status().message();
    }
    stream_->End();
    serving_.join();
    EXPECT_TRUE(ended_.ok()) << ended_.message();
  }
}

// A gateway that stops reading and opens and cancels call after call: each handler ends (it does
// not wait to write the closing frames that the sending thread holds for it), so the robot's
// threads do not grow with the calls.
TEST_F(ServedTunnelTest, CancelledCallsLeaveNoThreadsBehindWhileTheGatewayDoesNotRead) {
  // A call answered: the tunnel's own threads are running.
  stream_->Push(NewStream(1000, "/rpctest.Echo/Unary"));
  stream_->Push(Message(1000, "up"));
  stream_->Push(HalfClose(1000));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(1000)), (std::vector{kHeaders, kMessage, kClose}));
  EXPECT_EQ(echo_->WaitForFinish(), Status());
  const int before = ThreadCount();

  stream_->HoldAll();
  constexpr int kCalls = 200;
  for (int id = 1; id <= kCalls; ++id) {
    stream_->Push(NewStream(id, "/rpctest.Echo/Bidi"));
    stream_->Push(Cancel(id));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(echo_->WaitForFinish().message(), "context canceled");
  // A handler's thread goes back to the pool right after it has finished, or ends; a few may still
  // be on their way.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(ThreadCount(), before);

  stream_->Release();  // the gateway reads again: every call closes, in order
  std::vector<ServerToClient> last = stream_->FramesUntilClose(kCalls);
  ASSERT_EQ(Kinds(last), (std::vector{kHeaders, kClose}));
  EXPECT_EQ(last.back().close_stream().status().message(), "context canceled");
}

// A gateway that stops reading while it keeps opening calls that are refused: the reading thread
// queues so many refusals for the sending thread, then waits for room, leaving the gateway's
// frames unread. Once the gateway reads again, every refusal goes out.
TEST_F(ServedTunnelTest, RefusalsQueueOnlySoFarWhileTheGatewayDoesNotRead) {
  stream_->HoldAll();
  constexpr size_t kBeyond = 100;
  const int64_t calls = Tunnel::kMaxQueuedSends + kBeyond;
  for (int64_t id = 1; id <= calls; ++id) stream_->Push(NewStream(id, "/rpctest.Echo/Nope"));
  // The sending thread holds the first refusal in its write; the queue takes the next ones.
  const size_t left = kBeyond - 1;
  ASSERT_TRUE(stream_->WaitUntilUnread(left));
  std::this_thread::sleep_for(100ms);  // time enough to read on, were it to
  EXPECT_EQ(stream_->unread(), left);

  stream_->Release();
  for (int64_t id : {int64_t{1}, calls}) {
    std::vector<ServerToClient> refusal = stream_->FramesUntilClose(id);
    ASSERT_EQ(Kinds(refusal), (std::vector{kClose})) << id;
    EXPECT_EQ(refusal.back().close_stream().status().code(), static_cast<int32_t>(Code::kUnimplemented));
  }
}

// A gateway that opens calls the robot refuses, without end, and takes each refusal slowly: the
// reading thread keeps the sending thread's queue full, and waits for room again after each write.
// The first write is held until the queue is full, so that it fills at once. The stream ends with
// the context the tunnel is served on, as a gRPC stream does.
class RefusalFlood : public TunnelStream {
 public:
  explicit RefusalFlood(std::shared_ptr<rpc::Context> context)
      : context_(std::move(context)), full_(full_promise_.get_future().share()) {}

  Status Send(const ServerToClient&, Flush) override {
    full_.wait();
    if (context_->Done()) return rpc::EndOfStream();
    // A write that takes a moment: the reading thread fills the room it leaves before the next.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < until) {
    }
    writes_++;
    return Status();
  }
  bool Recv(ClientToServer* frame) override {
    if (context_->Done()) return false;
    *frame = NewStream(++read_, "/rpctest.Echo/Nope");
    // The first refusal is in the held write, the others fill the queue.
    if (read_ == static_cast<int64_t>(Tunnel::kMaxQueuedSends) + 1) full_promise_.set_value();
    return true;
  }
  void CloseSend() override {}
  void Cancel() override {}
  Status Finish() override { return context_->Err(); }

  // Ready once the queue is full.
  std::shared_future<void> full() const { return full_; }
  int writes() const { return writes_; }

 private:
  const std::shared_ptr<rpc::Context> context_;
  std::promise<void> full_promise_;
  const std::shared_future<void> full_;
  int64_t read_ = 0;  // on the reading thread only
  std::atomic<int> writes_{0};
};

// Whoever cancels the context a tunnel is served on while the reading thread waits for room ends
// the tunnel: the wait's wake-up runs on the cancelling thread and takes the sending thread's lock,
// which the reading thread must not hold while it unregisters that wake-up. The cancel comes at a
// different point of the write cycle in each round. A round that has not ended after 20 s has
// hung; the threads of a hung round are left behind.
TEST_F(ServedTunnelTest, ACancelWhileTheReadingThreadWaitsForRoomEndsTheTunnel) {
  constexpr int kRounds = 100;
  for (int round = 1; round <= kRounds; ++round) {
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    auto stream = std::make_shared<RefusalFlood>(context);
    auto served = std::make_shared<std::promise<Status>>();
    auto cancelled = std::make_shared<std::promise<void>>();
    std::future<Status> serve_ended = served->get_future();
    std::future<void> cancel_ended = cancelled->get_future();
    std::thread serving([server = server_, context, stream, served] {
      served->set_value(server->ServeStream(context, stream, {}));
    });
    std::thread canceller([context, stream, cancelled, round] {
      stream->full().wait();
      // A few writes in, then a little later in each round: on one core the yields let the other
      // threads run first, on several the spin moves the cancel across a write.
      while (stream->writes() < 1 + round % 8) std::this_thread::yield();
      for (int i = 0; i < round % 4; ++i) std::this_thread::yield();
      auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(500 * (round % 12));
      while (std::chrono::steady_clock::now() < until) {
      }
      context->Cancel();
      cancelled->set_value();
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool hung = serve_ended.wait_until(deadline) != std::future_status::ready ||
                cancel_ended.wait_until(deadline) != std::future_status::ready;
    if (hung) {
      auto state = [](auto& ended) {
        return ended.wait_for(0s) == std::future_status::ready ? "returned" : "did not return";
      };
      serving.detach();
      canceller.detach();
      FAIL() << "round " << round << " hung: ServeStream " << state(serve_ended) << ", Cancel "
             << state(cancel_ended);
    }
    serving.join();
    canceller.join();
    EXPECT_EQ(serve_ended.get(), rpc::ContextCanceled()) << "round " << round;
  }
}

// A call beyond the tunnel's cap is refused with code 8; the tunnel and its calls go on, and once a
// call has ended there is room for another.
TEST_F(ServedTunnelTest, CallsPastTheCapAreRefusedAndTheTunnelGoesOn) {
  TearDown();
  server_options_.max_open_calls = 3;
  stream_ = std::make_shared<ScriptedStream>();
  SetUp();
  for (int64_t id : {1, 2, 3}) stream_->Push(NewStream(id, "/rpctest.Echo/Bidi"));
  stream_->Push(NewStream(4, "/rpctest.Echo/Bidi"));
  std::vector<ServerToClient> refused = stream_->FramesUntilClose(4);
  ASSERT_EQ(Kinds(refused), (std::vector{kClose}));
  EXPECT_EQ(refused.back().close_stream().status().code(), static_cast<int32_t>(Code::kResourceExhausted));
  EXPECT_EQ(refused.back().close_stream().status().message(),
            "rpctest.Echo/Bidi: the tunnel serves 3 calls at once already");

  stream_->Push(Message(2, "still served"));
  EXPECT_EQ(Kinds(stream_->FramesUntil(2, kMessage, 1)), (std::vector{kHeaders, kMessage}));
  stream_->Push(HalfClose(1));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(1)), (std::vector{kHeaders, kClose}));
  EXPECT_EQ(echo_->WaitForFinish(), Status());
  // The ended call counts until it has let go of its thread, just after its close_stream.
  bool served = false;
  for (int64_t id = 5; id < 10005 && !served; ++id) {
    stream_->Push(NewStream(id, "/rpctest.Echo/Unary"));
    stream_->Push(Message(id, "room again"));
    stream_->Push(HalfClose(id));
    std::vector<ServerToClient> frames = stream_->FramesUntilClose(id);
    ASSERT_FALSE(frames.empty());
    served = !frames.back().close_stream().has_status();
    if (!served) {
      ASSERT_EQ(frames.back().close_stream().status().code(), static_cast<int32_t>(Code::kResourceExhausted));
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(served);
}

// Each call holds one task of the tunnel's budget while it counts. A call for which none is left
// is refused with code 8, and so is one whose handler thread cannot start, which gives its task
// back at once; the tunnel goes on, a call is served again once one has ended, and every task is
// back once all have ended.
TEST_F(ServedTunnelTest, CallsBeyondTheTaskBudgetOrWithoutAThreadAreRefused) {
  TearDown();
  auto tasks = support::Budget::Make("tasks", 2);
  server_options_.tasks = tasks;
  stream_ = std::make_shared<ScriptedStream>();
  SetUp();
  // A call gives its task back just after its close_stream, once its handler thread lets go of it.
  auto held_becomes = [&](int64_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tasks->held() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return tasks->held() == n;
  };
  auto status_of = [](const std::vector<ServerToClient>& frames) {
    const auto& status = frames.back().close_stream().status();
    return std::to_string(status.code()) + " " + status.message();
  };

  for (int64_t id : {1, 2, 3}) stream_->Push(NewStream(id, "/rpctest.Echo/Bidi"));
  std::vector<ServerToClient> refused = stream_->FramesUntilClose(3);
  ASSERT_EQ(Kinds(refused), (std::vector{kClose}));
  EXPECT_EQ(status_of(refused), "8 rpctest.Echo/Bidi: no tasks left (2 of 2 held)");
  EXPECT_EQ(tasks->held(), 2);

  stream_->Push(HalfClose(1));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(1)), (std::vector{kHeaders, kClose}));
  EXPECT_EQ(echo_->WaitForFinish(), Status());
  ASSERT_TRUE(held_becomes(1)) << tasks->held() << " tasks held after a call ended";

  support::FailThreadStarts(1);
  stream_->Push(NewStream(4, "/rpctest.Echo/Unary"));
  refused = stream_->FramesUntilClose(4);
  support::FailThreadStarts(0, 0);
  ASSERT_EQ(Kinds(refused), (std::vector{kClose}));
  EXPECT_EQ(status_of(refused), "8 rpctest.Echo/Unary: no thread left to serve it");
  EXPECT_EQ(tasks->held(), 1);

  stream_->Push(NewStream(5, "/rpctest.Echo/Unary"));
  stream_->Push(Message(5, "served"));
  stream_->Push(HalfClose(5));
  std::vector<ServerToClient> served = stream_->FramesUntilClose(5);
  EXPECT_EQ(Kinds(served), (std::vector{kHeaders, kMessage, kClose}));
  EXPECT_FALSE(served.back().close_stream().has_status());

  stream_->Push(HalfClose(2));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(2)), (std::vector{kHeaders, kClose}));
  stream_->End();
  serving_.join();
  EXPECT_TRUE(held_becomes(0)) << tasks->held() << " tasks held after every call ended";
}

// A call's thread waits in the pool once its call is done, and a later call runs on a thread that
// waited there: in steady state a call starts no thread.
TEST_F(ServedTunnelTest, ACallRunsOnAThreadThatWaitedInThePool) {
  TearDown();
  auto tasks = support::Budget::Make("tasks", 2);
  server_options_.tasks = tasks;
  stream_ = std::make_shared<ScriptedStream>();
  SetUp();
  stream_->Push(NewStream(1, "/rpctest.Echo/Unary"));
  stream_->Push(Message(1, "first"));
  stream_->Push(HalfClose(1));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(1)), (std::vector{kHeaders, kMessage, kClose}));
  const pid_t first = echo_->last_thread;
  std::set<pid_t> waiting;
  auto waits = [&] {
    waiting = testing_support::ThreadsWaitingInThePool();
    return waiting.contains(first);
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; !waits() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waits()) << "the first call's thread does not wait";

  stream_->Push(NewStream(2, "/rpctest.Echo/Unary"));
  stream_->Push(Message(2, "block"));
  stream_->Push(HalfClose(2));
  echo_->entered.get_future().wait();
  EXPECT_TRUE(waiting.contains(echo_->last_thread)) << "the second call started a thread";
  EXPECT_FALSE(testing_support::ThreadsWaitingInThePool().contains(echo_->last_thread));
  echo_->released.set_value();
  EXPECT_EQ(Kinds(stream_->FramesUntilClose(2)), (std::vector{kHeaders, kMessage, kClose}));
}

// Once the tunnel has been served to its end, a handler that never returns keeps nothing of it.
TEST_F(ServedTunnelTest, AHandlerStillRunningDoesNotKeepTheEndedTunnelsStream) {
  stream_->Push(NewStream(1, "/rpctest.Echo/Unary"));
  stream_->Push(Message(1, "block"));
  stream_->Push(HalfClose(1));
  echo_->entered.get_future().wait();
  std::weak_ptr<ScriptedStream> watch = stream_;
  ScriptedStream& stream = *std::exchange(stream_, nullptr);  // held by the tunnel from here on
  stream.End();
  serving_.join();
  EXPECT_TRUE(ended_.ok()) << ended_.message();
  EXPECT_TRUE(watch.expired()) << "the ended tunnel's stream is still held";

  echo_->released.set_value();
  EXPECT_EQ(echo_->WaitForFinish(), Status());
}

// Stop half-closes the tunnels without holding the lock that the reading threads need.
TEST_F(ServedTunnelTest, StopDoesNotHoldTheServerWhileHalfClosing) {
  // A call answered: the tunnel is being served.
  stream_->Push(NewStream(1, "/rpctest.Echo/Unary"));
  stream_->Push(Message(1, "up"));
  stream_->Push(HalfClose(1));
  ASSERT_EQ(Kinds(stream_->FramesUntilClose(1)), (std::vector{kHeaders, kMessage, kClose}));

  stream_->HoldCloseSend();
  std::thread stopper([this] { server_->Stop(); });
  EXPECT_TRUE(stream_->WaitUntilHeld());
  auto closing = std::async(std::launch::async, [this] { return server_->IsClosing(); });
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  stream_->Release();
  EXPECT_TRUE(closing.get());
  stream_->End();
  stopper.join();
}

}  // namespace
}  // namespace tunnel
