#include "tunnel/reverse_tunnel_server.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/echo_service.h"
#include "fakes/test_gateway.h"
#include "rpc/grpc_host.h"
#include "rpc/reflection.h"
#include "support/threads.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using fakes::GatewayTunnel;
using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Code;
using ::testing::ElementsAre;

std::string Request(const std::string& text, size_t payload = 0, int64_t sleep_ms = 0) {
  rpctest::EchoRequest request;
  request.set_text(text);
  request.set_payload(std::string(payload, 'p'));
  request.set_sleep_ms(sleep_ms);
  return request.SerializeAsString();
}

// A robot serving the echo service through a tunnel to a test gateway.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(fakes::TestGateway::Options{}); }

  void Open(fakes::TestGateway::Options options) { Open(options, ReverseTunnelServer::Options()); }
  void Open(fakes::TestGateway::Options options, ReverseTunnelServer::Options server_options) {
    gateway_ = std::make_unique<fakes::TestGateway>(options);
    gateway_->Start();
    server_ = std::make_shared<ReverseTunnelServer>(fakes::TunnelStub(gateway_->address()), server_options);
    rpctest::RegisterEchoServer(*server_, echo_);
    rpc::RegisterReflectionService(server_);
    serving_ = std::async(std::launch::async, [this] {
      return server_->Serve(context_, {{"hostname", {"robot-1"}}}, &served_);
    });
    tunnel_ = gateway_->Accept();
    ASSERT_NE(tunnel_, nullptr);
  }

  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    if (serving_.valid()) serving_.wait_for(10s);
  }

  // Every frame the robot sends on `id` until close_stream (inclusive), or until nothing comes.
  std::vector<ServerToClient> FramesUntilClose(int64_t id, std::chrono::milliseconds timeout = 5s) {
    std::vector<ServerToClient> frames;
    while (auto frame = tunnel_->Next(id, timeout)) {
      frames.push_back(*frame);
      if (frame->has_close_stream()) break;
    }
    return frames;
  }

  static std::vector<ServerToClient::FrameCase> Kinds(const std::vector<ServerToClient>& frames) {
    std::vector<ServerToClient::FrameCase> kinds;
    for (const auto& frame : frames) kinds.push_back(frame.frame_case());
    return kinds;
  }

  std::shared_ptr<rpc::Context> context_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::shared_ptr<fakes::EchoService> echo_ = std::make_shared<fakes::EchoService>();
  std::unique_ptr<fakes::TestGateway> gateway_;
  std::shared_ptr<ReverseTunnelServer> server_;
  std::future<Status> serving_;
  Served served_;  // what Serve said of its tunnel, once it has returned
  std::shared_ptr<GatewayTunnel> tunnel_;
};

constexpr auto kHeaders = ServerToClient::kResponseHeaders;
constexpr auto kMessage = ServerToClient::kResponseMessage;
constexpr auto kMore = ServerToClient::kMoreResponseData;
constexpr auto kClose = ServerToClient::kCloseStream;

TEST_F(TunnelTest, OpensWithMetadataAndSettings) {
  EXPECT_EQ(tunnel_->robot_metadata().at("hostname"), std::vector<std::string>{"robot-1"});
  EXPECT_EQ(tunnel_->robot_metadata().at("revtunnel-negotiate"), std::vector<std::string>{"on"});
  auto settings = tunnel_->Next(-1);
  ASSERT_TRUE(settings && settings->has_settings());
  EXPECT_THAT(settings->settings().supported_protocol_revisions(),
              ElementsAre(revtunnel::v1::REVISION_ZERO, revtunnel::v1::REVISION_ONE));
  EXPECT_EQ(settings->settings().initial_window_size(), 65536u);
}

TEST_F(TunnelTest, GatewayWithoutNegotiationGetsNoSettingsButIsServed) {
  tunnel_->Close();
  serving_.wait();
  Open(fakes::TestGateway::Options{.negotiate = false});
  for (int revision : {0, 1}) {
    rpctest::EchoRequest request;
    request.set_text("r" + std::to_string(revision));
    rpctest::EchoReply reply;
    ASSERT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", request, &reply, revision).ok());
    EXPECT_EQ(reply.text(), request.text());
  }
  EXPECT_FALSE(tunnel_->Next(-1, 100ms));
}

TEST_F(TunnelTest, UnaryCallFrameSequence) {
  for (int revision : {0, 1}) {
    int64_t id = 10 + revision;
    tunnel_->NewStream(id, "rpctest.Echo/Unary", revision);  // no leading slash
    tunnel_->SendMessage(id, Request("hi"));
    tunnel_->HalfClose(id);
    std::vector<ServerToClient> frames = FramesUntilClose(id);
    if (revision == 1) {
      // The handler took the request before or after the half-close arrived.
      if (!frames.empty() && frames.front().has_window_update()) frames.erase(frames.begin());
    }
    ASSERT_THAT(Kinds(frames), ElementsAre(kHeaders, kMessage, kClose)) << revision;
    EXPECT_EQ(frames[0].response_headers().md().at("echo-header").val(0), "hi");
    rpctest::EchoReply reply;
    ASSERT_TRUE(reply.ParseFromString(frames[1].response_message().data()));
    EXPECT_EQ(reply.text(), "hi");
    EXPECT_FALSE(frames[2].close_stream().has_status());
    EXPECT_TRUE(frames[2].close_stream().has_response_trailers());
    EXPECT_EQ(frames[2].close_stream().response_trailers().md().at("echo-trailer").val(0), "hi");
  }
}

TEST_F(TunnelTest, RefusedCallsGetOneCloseStreamWithAStatus) {
  struct Case {
    std::string method;
    int revision;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"rpctest.Echo", 1, Code::kInvalidArgument, "rpctest.Echo is not a well-formed method name"},
      {"", 1, Code::kInvalidArgument, " is not a well-formed method name"},
      {"/rpctest.Echo/unary", 1, Code::kUnimplemented, "rpctest.Echo/unary not implemented"},
      {"a/b/c", 1, Code::kUnimplemented, "a/b/c not implemented"},
      {"//rpctest.Echo/Unary", 1, Code::kUnimplemented, "/rpctest.Echo/Unary not implemented"},
      {"//", 1, Code::kUnimplemented, "/ not implemented"},
      {"/rpctest.Nope/Unary", 0, Code::kUnimplemented, "rpctest.Nope/Unary not implemented"},
      {"/rpctest.Echo/Unary", 2, Code::kUnavailable, "server does not support protocol revision 2"},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    tunnel_->NewStream(++id, c.method, c.revision);
    std::vector<ServerToClient> frames = FramesUntilClose(id);
    ASSERT_THAT(Kinds(frames), ElementsAre(kClose)) << c.method;
    EXPECT_EQ(frames[0].close_stream().status().code(), static_cast<int>(c.code)) << c.method;
    EXPECT_EQ(frames[0].close_stream().status().message(), c.message);
    EXPECT_FALSE(frames[0].close_stream().has_response_trailers());
  }
  // The tunnel goes on.
  rpctest::EchoReply reply;
  EXPECT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", rpctest::EchoRequest(), &reply).ok());
}

TEST_F(TunnelTest, RequestProtocolFaultsFinishTheCall) {
  struct Case {
    const char* name;
    std::string method;
    std::function<void(GatewayTunnel&, int64_t)> script;
    Code code;
    std::string message;
  };
  auto frame_with = [](int64_t id, std::function<void(ClientToServer&)> fill) {
    ClientToServer frame;
    frame.set_stream_id(id);
    fill(frame);
    return frame;
  };
  const Case cases[] = {
      {"envelope before the previous message finished", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) {
         t.Send(frame_with(id, [](ClientToServer& f) {
           f.mutable_request_message()->set_size(10);
           f.mutable_request_message()->set_data("abc");
         }));
         t.Send(frame_with(id, [](ClientToServer& f) { f.mutable_request_message()->set_size(1); }));
       },
       Code::kInvalidArgument, "received request message envelope before previous message finished (3/10)"},
      {"more data than announced", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) {
         t.Send(frame_with(id, [](ClientToServer& f) {
           f.mutable_request_message()->set_size(2);
           f.mutable_request_message()->set_data("a");
         }));
         t.Send(frame_with(id, [](ClientToServer& f) { f.set_more_request_data("bc"); }));
       },
       Code::kInvalidArgument, "received more data than indicated by request message envelope"},
      {"first chunk longer than announced", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) {
         t.Send(frame_with(id, [](ClientToServer& f) {
           f.mutable_request_message()->set_size(1);
           f.mutable_request_message()->set_data("ab");
         }));
       },
       Code::kInvalidArgument, "received more data than indicated by request message envelope"},
      {"data without an envelope", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) { t.Send(frame_with(id, [](ClientToServer& f) { f.set_more_request_data("x"); })); },
       Code::kInvalidArgument, "never received envelope for request message"},
      {"second request on a unary method", "/rpctest.Echo/Unary",
       [&](GatewayTunnel& t, int64_t id) {
         t.SendMessage(id, Request("a"));
         t.SendMessage(id, Request("b"));
       },
       Code::kInvalidArgument, "Already received request for non-client-stream method rpctest.Echo/Unary"},
      {"frame without a frame field", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) { t.Send(frame_with(id, [](ClientToServer&) {})); },
       Code::kUnknown, "protocol error: unrecognized frame type"},
      {"payload beyond the window", "/rpctest.Echo/Bidi",
       [&](GatewayTunnel& t, int64_t id) {
         t.SendMessage(id, Request("busy", 0, 10000));  // the handler stops reading for a while
         std::this_thread::sleep_for(50ms);
         t.Send(frame_with(id, [](ClientToServer& f) {
           f.mutable_request_message()->set_size(70000);
           f.mutable_request_message()->set_data(std::string(65536, 'x'));
         }));
         t.Send(frame_with(id, [](ClientToServer& f) { f.set_more_request_data("y"); }));
       },
       Code::kResourceExhausted, "flow control window exceeded"},
      {"cancel", "/rpctest.Echo/Bidi", [&](GatewayTunnel& t, int64_t id) { t.Cancel(id); }, Code::kUnknown,
       "context canceled"},
  };
  int64_t id = 200;
  for (const Case& c : cases) {
    tunnel_->NewStream(++id, c.method, 1);
    c.script(*tunnel_, id);
    std::vector<ServerToClient> frames = FramesUntilClose(id);
    ASSERT_FALSE(frames.empty()) << c.name;
    ASSERT_TRUE(frames.back().has_close_stream()) << c.name;
    EXPECT_EQ(frames.back().close_stream().status().code(), static_cast<int>(c.code)) << c.name;
    EXPECT_EQ(frames.back().close_stream().status().message(), c.message) << c.name;
    EXPECT_TRUE(frames.back().close_stream().has_response_trailers()) << c.name;
    // The call is gone: later frames for its id are ignored.
    tunnel_->HalfClose(id);
    EXPECT_FALSE(tunnel_->Next(id, 50ms)) << c.name;
  }
}

TEST_F(TunnelTest, DuplicateOpenStreamIdEndsTheTunnel) {
  tunnel_->NewStream(7, "/rpctest.Echo/Bidi");
  tunnel_->NewStream(7, "/rpctest.Echo/Bidi");
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(serving_.get().message(), "cannot create stream ID 7: already exists");
  EXPECT_TRUE(tunnel_->WaitEnded());
}

TEST_F(TunnelTest, FinishedIdCanBeUsedAgain) {
  rpctest::EchoReply reply;
  for (int i = 0; i < 2; ++i) {
    tunnel_->NewStream(5, "/rpctest.Echo/Unary");
    tunnel_->SendMessage(5, Request("again"));
    tunnel_->HalfClose(5);
    EXPECT_TRUE(FramesUntilClose(5).back().has_close_stream());
  }
  tunnel_->HalfClose(99);  // an id never opened: ignored
  EXPECT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", rpctest::EchoRequest(), &reply).ok());
}

// Frames on ids with no call open (never opened, finished, refused) reach no call: the call that
// is open next to them receives none of them, and ends normally.
TEST_F(TunnelTest, StrayFramesReachNoOpenCall) {
  const int64_t open = tunnel_->NextStreamId();
  const int64_t finished = tunnel_->NextStreamId();
  const int64_t refused = tunnel_->NextStreamId();
  const int64_t never_opened = tunnel_->NextStreamId();
  tunnel_->NewStream(finished, "/rpctest.Echo/Unary");
  tunnel_->SendMessage(finished, Request("done"));
  tunnel_->HalfClose(finished);
  ASSERT_TRUE(FramesUntilClose(finished).back().has_close_stream());
  tunnel_->NewStream(refused, "/rpctest.Nope/Unary");
  ASSERT_TRUE(FramesUntilClose(refused).back().close_stream().has_status());

  // The open call's reply waits for window, so that a window update reaching it would let the
  // reply out. Its headers and the update for its request show that the handler is waiting.
  tunnel_->NewStream(open, "/rpctest.Echo/Bidi", 1, /*window=*/0);
  tunnel_->SendMessage(open, Request("mine"));
  bool headers = false;
  bool update = false;
  while (!(headers && update)) {
    auto frame = tunnel_->Next(open);
    ASSERT_TRUE(frame.has_value());
    ASSERT_FALSE(frame->has_close_stream());
    headers |= frame->has_response_headers();
    update |= frame->has_window_update();
  }

  for (int64_t id : {finished, refused, never_opened}) {
    tunnel_->SendMessage(id, Request("stray"));
    tunnel_->WindowUpdate(id, 1 << 20);
    tunnel_->HalfClose(id);
    tunnel_->Cancel(id);
  }
  // Once a call on another id has been served, every stray frame has been read.
  rpctest::EchoReply reply;
  ASSERT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", rpctest::EchoRequest(), &reply).ok());
  EXPECT_FALSE(tunnel_->Next(open, 100ms)) << "the open call sent something";

  tunnel_->WindowUpdate(open, 1 << 20);
  tunnel_->SendMessage(open, Request("second"));
  std::vector<std::string> texts;
  Status end;
  while (auto bytes = tunnel_->ReadMessage(open, &end)) {
    ASSERT_TRUE(reply.ParseFromString(*bytes));
    texts.push_back(reply.text());
    if (texts.size() == 2) tunnel_->HalfClose(open);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"mine", "second"}));
  EXPECT_TRUE(end.ok()) << end.message();
}

TEST_F(TunnelTest, HandlerFaultsAndErrors) {
  rpctest::EchoRequest failing;
  failing.set_fail(true);
  failing.set_text("x");
  rpctest::EchoReply reply;
  Status failed = tunnel_->Call("/rpctest.Echo/Unary", failing, &reply);
  EXPECT_EQ(failed, Status(Code::kUnknown, "x"));

  rpctest::EchoRequest throwing;
  throwing.set_throw_(true);
  EXPECT_EQ(tunnel_->Call("/rpctest.Echo/Unary", throwing, &reply), Status(Code::kInternal, "panic"));

  EXPECT_EQ(tunnel_->Call("/rpctest.Echo/Unimplemented", rpctest::EchoRequest(), &reply),
            Status(Code::kUnimplemented, "method Unimplemented not implemented"));

  // Half-closing a unary call without a request: the decoder gives end of stream.
  tunnel_->NewStream(300, "/rpctest.Echo/Unary");
  tunnel_->HalfClose(300);
  std::vector<ServerToClient> frames = FramesUntilClose(300);
  EXPECT_EQ(frames.back().close_stream().status().message(), "EOF");
}

TEST_F(TunnelTest, SenderSpendsOnlyTheGrantedWindow) {
  // A response of 30000 bytes (plus a little encoding) against a window of 10000.
  tunnel_->NewStream(400, "/rpctest.Echo/Unary", 1, 10000);
  tunnel_->SendMessage(400, Request("", 30000));
  tunnel_->HalfClose(400);
  std::vector<size_t> chunks;
  uint32_t total = 0;
  auto next_payload = [&] {
    while (auto frame = tunnel_->Next(400, 1s)) {
      if (frame->has_response_message()) {
        total = frame->response_message().size();
        return frame->response_message().data().size();
      }
      if (frame->has_more_response_data()) return frame->more_response_data().size();
    }
    return size_t{0};
  };
  chunks.push_back(next_payload());
  EXPECT_FALSE(tunnel_->Next(400, 200ms));  // waiting for window
  tunnel_->WindowUpdate(400, 0);            // changes nothing
  EXPECT_FALSE(tunnel_->Next(400, 100ms));
  tunnel_->WindowUpdate(400, 50000);
  while (chunks.size() < 3) chunks.push_back(next_payload());
  EXPECT_EQ(chunks[0], 10000u);
  EXPECT_EQ(chunks[1], 16384u);
  EXPECT_EQ(chunks[2], total - 10000u - 16384u);
  EXPECT_TRUE(FramesUntilClose(400).back().has_close_stream());
}

TEST_F(TunnelTest, ZeroWindowWaitsAndRevisionZeroChunks) {
  tunnel_->NewStream(410, "/rpctest.Echo/Unary", 1, 0);
  tunnel_->SendMessage(410, Request("wait"));
  tunnel_->HalfClose(410);
  // Only headers (and perhaps a window update) come before a window is granted.
  while (auto frame = tunnel_->Next(410, 200ms)) EXPECT_FALSE(frame->has_response_message());
  tunnel_->WindowUpdate(410, 3);
  auto first = tunnel_->Next(410);
  ASSERT_TRUE(first && first->has_response_message());
  EXPECT_EQ(first->response_message().data().size(), 3u);

  // Revision zero: chunks of 16384, no window.
  tunnel_->NewStream(411, "/rpctest.Echo/Unary", 0, 0);
  tunnel_->SendMessage(411, Request("", 40000));
  tunnel_->HalfClose(411);
  std::vector<ServerToClient> frames = FramesUntilClose(411);
  ASSERT_THAT(Kinds(frames), ElementsAre(kHeaders, kMessage, kMore, kMore, kClose));
  EXPECT_EQ(frames[1].response_message().data().size(), 16384u);
  EXPECT_EQ(frames[2].more_response_data().size(), 16384u);
  EXPECT_EQ(frames[1].response_message().size(), 16384u * 2 + frames[3].more_response_data().size());
}

TEST_F(TunnelTest, ReceiveWindowIsGrantedBackPerConsumedFrame) {
  // A response window that the first reply leaves too little of for the "held" one below.
  tunnel_->NewStream(500, "/rpctest.Echo/Bidi", 1, 8192);
  std::string request = Request("", 4500);
  tunnel_->SendMessage(500, request, 1000);  // five frames with payload
  uint32_t granted = 0;
  int updates = 0;
  while (auto frame = tunnel_->Next(500)) {
    if (frame->has_window_update()) {
      updates++;
      granted += frame->window_update();
    }
    if (frame->has_response_message()) break;
  }
  EXPECT_EQ(updates, 5);
  EXPECT_EQ(granted, request.size());

  // An empty request message uses no window and produces no window update: the next update is
  // that of the message after it. That one's reply waits for window, which holds the handler.
  tunnel_->SendMessage(500, "");
  std::string held = Request("held", 8000);
  tunnel_->SendMessage(500, held);
  std::optional<uint32_t> update;
  while (auto frame = tunnel_->Next(500)) {
    if (frame->has_window_update()) {
      update = frame->window_update();
      break;
    }
  }
  EXPECT_EQ(update, held.size());

  // A message that the handler takes after the half-close has arrived gets no update: the gateway
  // can send no more. The call on another id makes sure the half-close has been read.
  tunnel_->SendMessage(500, Request("after", 100));
  tunnel_->HalfClose(500);
  rpctest::EchoReply reply;
  ASSERT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", rpctest::EchoRequest(), &reply).ok());
  tunnel_->WindowUpdate(500, 1 << 20);
  std::vector<ServerToClient> frames = FramesUntilClose(500);
  for (const auto& frame : frames) EXPECT_FALSE(frame.has_window_update());
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().has_close_stream());
  EXPECT_FALSE(frames.back().close_stream().has_status());
}

// Updates that may wait for the next write of their call must not wait for a handler that has
// taken the whole message and then goes quiet.
TEST_F(TunnelTest, EveryUpdateArrivesWhileTheHandlerSendsNothing) {
  tunnel_->NewStream(510, "/rpctest.Echo/Unary", 1, 1 << 20);
  std::string request = Request("quiet", 4500, 60000);
  tunnel_->SendMessage(510, request, 1000);  // five frames with payload
  uint32_t granted = 0;
  while (granted < request.size()) {
    auto frame = tunnel_->Next(510);
    ASSERT_TRUE(frame.has_value()) << granted << " of " << request.size() << " granted";
    if (frame->has_window_update()) granted += frame->window_update();
  }
  EXPECT_EQ(granted, request.size());
  tunnel_->Cancel(510);
}

TEST_F(TunnelTest, CancelAndDeadlinesEndTheHandlersContext) {
  // The last value counts: 100 ms, not the 20 s that would let the 10 s handler finish.
  tunnel_->NewStream(600, "/rpctest.Echo/Unary", 1, 65536, {{"grpc-timeout", {"20S", "100m"}}});
  tunnel_->SendMessage(600, Request("slow", 0, 10000));
  tunnel_->HalfClose(600);
  auto started = std::chrono::steady_clock::now();
  std::vector<ServerToClient> frames = FramesUntilClose(600);
  EXPECT_EQ(frames.back().close_stream().status().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(echo_->WaitForFinish().message(), "context deadline exceeded");

  tunnel_->NewStream(601, "/rpctest.Echo/Unary", 1, 65536, {{"grpc-timeout", {"-5S"}}});
  tunnel_->SendMessage(601, Request("past"));
  tunnel_->HalfClose(601);
  EXPECT_EQ(FramesUntilClose(601).back().close_stream().status().message(), "context deadline exceeded");
  // Its request is never read, so the handler is never called.

  tunnel_->NewStream(602, "/rpctest.Echo/Bidi");
  tunnel_->SendMessage(602, Request("waiting", 0, 10000));
  std::this_thread::sleep_for(50ms);
  tunnel_->Cancel(602);
  frames = FramesUntilClose(602);
  EXPECT_EQ(frames.back().close_stream().status().code(), 2);
  EXPECT_EQ(frames.back().close_stream().status().message(), "context canceled");
  EXPECT_EQ(echo_->WaitForFinish().message(), "context canceled");
}

TEST(TimeoutFromHeadersTest, Values) {
  using std::chrono::nanoseconds;
  const std::pair<std::vector<std::string>, std::optional<nanoseconds>> cases[] = {
      {{"1S"}, 1s},
      {{"250m"}, 250ms},
      {{"3H"}, 3h},
      {{"2M"}, 2min},
      {{"7u"}, 7us},
      {{"9n"}, 9ns},
      {{"7"}, std::nullopt},
      {{"10x"}, std::nullopt},
      {{"abcS"}, std::nullopt},
      {{"-5S"}, -5s},
      {{"1S", "2S"}, 2s},
      {{"99999999999999999999S"}, std::nullopt},
      {{"9223372036854775807H"}, nanoseconds(INT64_MAX)},
      {{"-9223372036854775807H"}, nanoseconds(INT64_MIN)},
  };
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(TimeoutFromHeaders({{"grpc-timeout", values}}), expected) << values.back();
  }
  EXPECT_EQ(TimeoutFromHeaders({{"Grpc-Timeout", {"1S"}}}), std::nullopt);
}

TEST_F(TunnelTest, GracefulStopRefusesNewCallsAndLetsOpenOnesFinish) {
  tunnel_->NewStream(700, "/rpctest.Echo/Bidi");
  tunnel_->SendMessage(700, Request("before"));
  Status end;
  ASSERT_TRUE(tunnel_->ReadMessage(700, &end));
  std::thread stopper([this] { server_->GracefulStop(); });
  while (!server_->IsClosing()) std::this_thread::sleep_for(1ms);
  tunnel_->NewStream(701, "/rpctest.Echo/Unary");
  std::vector<ServerToClient> refused = FramesUntilClose(701);
  EXPECT_EQ(refused.back().close_stream().status().message(), "server is shutting down");
  tunnel_->SendMessage(700, Request("after"));
  ASSERT_TRUE(tunnel_->ReadMessage(700, &end));
  tunnel_->HalfClose(700);
  EXPECT_FALSE(FramesUntilClose(700).back().close_stream().has_status());
  tunnel_->Close();
  stopper.join();
  EXPECT_TRUE(serving_.get().ok());
  EXPECT_EQ(server_->Serve(context_, {}).message(), "server is shutting down");
}

TEST_F(TunnelTest, GatewayClosingEndsServeAndRunningHandlers) {
  tunnel_->NewStream(800, "/rpctest.Echo/Bidi");
  tunnel_->SendMessage(800, Request("open"));
  Status end;
  ASSERT_TRUE(tunnel_->ReadMessage(800, &end));
  tunnel_->Close();
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().ok());
  EXPECT_EQ(echo_->WaitForFinish().message(), "context canceled");
}

TEST_F(TunnelTest, BidiCallOverARealConnection) {
  int64_t id = tunnel_->NextStreamId();
  tunnel_->NewStream(id, "/rpctest.Echo/Bidi");
  for (int i = 0; i < 20; ++i) {
    rpctest::EchoRequest request;
    request.set_text("m" + std::to_string(i));
    request.set_repeat(2);
    request.set_payload(std::string(i * 5000, 'z'));
    tunnel_->SendMessage(id, request.SerializeAsString(), 7000);
    for (int k = 0; k < 2; ++k) {
      Status end;
      auto bytes = tunnel_->ReadMessage(id, &end);
      ASSERT_TRUE(bytes) << end.message();
      rpctest::EchoReply reply;
      ASSERT_TRUE(reply.ParseFromString(*bytes));
      EXPECT_EQ(reply.text(), request.text());
      EXPECT_EQ(reply.payload().size(), request.payload().size());
    }
  }
  tunnel_->HalfClose(id);
  Status end;
  EXPECT_FALSE(tunnel_->ReadMessage(id, &end));
  EXPECT_TRUE(end.ok()) << end.message();
}

// A gateway that stops reading while the robot has replies to write is left once a write has made
// no progress for the stall time, and the tunnel says why; an idle tunnel, with nothing to write,
// is never ended for it.
TEST_F(TunnelTest, AGatewayThatStopsReadingIsLeftButAnIdleTunnelIsNot) {
  tunnel_->Close();
  serving_.wait();
  Open(fakes::TestGateway::Options{}, ReverseTunnelServer::Options{.stall_timeout = 500ms});
  EXPECT_FALSE(tunnel_->WaitEnded(2s)) << "an idle tunnel was ended";
  rpctest::EchoRequest request;
  request.set_text("still served");
  rpctest::EchoReply reply;
  ASSERT_TRUE(tunnel_->Call("/rpctest.Echo/Unary", request, &reply).ok());

  tunnel_->StopReading();
  // Replies far beyond what the connection buffers, under revision 0: no window to wait for.
  int64_t id = tunnel_->NextStreamId();
  tunnel_->NewStream(id, "/rpctest.Echo/Bidi", 0);
  rpctest::EchoRequest flood;
  flood.set_payload(std::string(1 << 20, 'f'));
  flood.set_repeat(256);
  tunnel_->SendMessage(id, flood.SerializeAsString());
  ASSERT_EQ(serving_.wait_for(60s), std::future_status::ready);
  Status ended = serving_.get();
  EXPECT_EQ(ended.code(), Code::kUnavailable);
  EXPECT_EQ(ended.message(), "the tunnel gateway took no frame for 0.5 s");
}

// A gateway that never sends the tunnel's response headers is left after the stall time too; the
// tunnel was never served.
TEST_F(TunnelTest, AGatewayThatSendsNoHeadersIsLeft) {
  tunnel_->Close();
  serving_.wait();
  Open(fakes::TestGateway::Options{.send_headers = false}, ReverseTunnelServer::Options{.stall_timeout = 200ms});
  ASSERT_EQ(serving_.wait_for(60s), std::future_status::ready);
  Status ended = serving_.get();
  EXPECT_EQ(ended.code(), Code::kUnavailable);
  EXPECT_EQ(ended.message(), "the tunnel gateway sent no response headers within about 0.2 s");
  EXPECT_FALSE(served_.opened);
  EXPECT_TRUE(tunnel_->WaitEnded());
}

// A tunnel stream that ends before the gateway's response headers was never opened: Serve says
// so, and why it ended. One that ends after them was opened.
TEST(ServeTest, AStreamThatEndsBeforeTheGatewaysHeadersWasNotOpened) {
  const grpc::Status full(grpc::StatusCode::UNAVAILABLE, "no room for another robot");
  const Status no_room(Code::kUnavailable, full.error_message());
  struct Case {
    const char* name;
    bool tunnel_service;      // false: a gRPC server of other services
    bool headers;             // the gateway sends its response headers
    grpc::Status closed_with;  // how the gateway ends the stream
    bool opened;
    Status served;
  };
  const Case cases[] = {
      {"a server without the tunnel service", false, false, {}, false,
       Status(Code::kUnimplemented, "unknown service revtunnel.v1.TunnelService")},
      {"ended with an error before the headers", true, false, full, false, no_room},
      {"ended normally before the headers", true, false, grpc::Status::OK, false, rpc::EndOfStream()},
      {"ended with an error after the headers", true, true, full, true, no_room},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<fakes::TestGateway> gateway;
    rpc::GrpcServerHost other_server;
    std::string address;
    if (c.tunnel_service) {
      // Headers with nothing in them go with the status, as a response of trailers only.
      gateway = std::make_unique<fakes::TestGateway>(
          fakes::TestGateway::Options{.negotiate = c.headers, .send_headers = c.headers});
      gateway->Start();
      address = gateway->address();
    } else {
      ASSERT_TRUE(other_server.Start("127.0.0.1:0").ok());
      address = "127.0.0.1:" + std::to_string(other_server.port());
    }
    auto server = std::make_shared<ReverseTunnelServer>(fakes::TunnelStub(address));
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    Served outcome{.opened = !c.opened};
    std::future<Status> serving =
        std::async(std::launch::async, [&] { return server->Serve(context, {}, &outcome); });
    if (gateway) {
      std::shared_ptr<GatewayTunnel> tunnel = gateway->Accept();
      ASSERT_NE(tunnel, nullptr);
      tunnel->Close(c.closed_with);
    }
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
    Status served = serving.get();
    EXPECT_EQ(static_cast<int>(served.code()), static_cast<int>(c.served.code())) << served.message();
    EXPECT_EQ(served.message(), c.served.message());
    EXPECT_EQ(outcome.opened, c.opened);
  }
}

// A tunnel whose own threads cannot start (the stall watch, then the sending thread) is not served:
// Serve says why with code 8, and the process goes on to serve the next tunnel.
TEST(ServeTest, ATunnelThatCannotHaveItsThreadsIsNotServed) {
  fakes::TestGateway gateway;
  gateway.Start();
  auto server = std::make_shared<ReverseTunnelServer>(fakes::TunnelStub(gateway.address()));
  auto echo = std::make_shared<fakes::EchoService>();
  rpctest::RegisterEchoServer(*server, echo);
  auto context = rpc::Context::WithCancel(rpc::Context::Background());
  struct Case {
    int failing_start;  // counted from the Serve call
    bool opened;
    std::string message;
  };
  const Case cases[] = {
      {1, false, "no thread left to watch the tunnel"},
      {2, true, "no thread left to send the tunnel's frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    support::FailThreadStarts(c.failing_start);
    Served outcome{.opened = !c.opened};
    std::future<Status> serving =
        std::async(std::launch::async, [&] { return server->Serve(context, {}, &outcome); });
    if (c.opened) {
      std::shared_ptr<GatewayTunnel> abandoned = gateway.Accept();
      ASSERT_NE(abandoned, nullptr);
      EXPECT_TRUE(abandoned->WaitEnded()) << "the tunnel is being served";
      abandoned->Close();
    }
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
    support::FailThreadStarts(0, 0);
    Status served = serving.get();
    EXPECT_EQ(static_cast<int>(served.code()), static_cast<int>(Code::kResourceExhausted))
        << served.message();
    EXPECT_EQ(served.message(), c.message);
    EXPECT_EQ(outcome.opened, c.opened);
  }
  std::future<Status> serving = std::async(std::launch::async, [&] { return server->Serve(context, {}); });
  std::shared_ptr<GatewayTunnel> tunnel = gateway.Accept();
  ASSERT_NE(tunnel, nullptr);
  rpctest::EchoRequest request;
  request.set_text("served");
  rpctest::EchoReply reply;
  EXPECT_TRUE(tunnel->Call("/rpctest.Echo/Unary", request, &reply).ok());
  EXPECT_EQ(reply.text(), "served");
  tunnel->Close();
  EXPECT_TRUE(serving.get().ok());
}

// Serve tells whether its tunnel carried a call, which only a call handed to its handler does, and
// how long the tunnel lasted: at least from its settings frame, which the robot sends once it
// serves the tunnel, to the gateway's end of it.
TEST(ServeTest, SaysWhetherItsTunnelCarriedACallAndHowLongItLasted) {
  fakes::TestGateway gateway;
  gateway.Start();
  struct Case {
    const char* name;
    const char* method;  // of the one call the gateway opens; none when null
    int tasks;           // the budget of the calls' handler threads
    Code code;           // the call's
    bool carried;
  };
  const Case cases[] = {
      {"no call", nullptr, 1, Code::kOk, false},
      {"a call of a method it does not serve", "/rpctest.Echo/Missing", 1, Code::kUnimplemented, false},
      {"a call with no task left for its handler", "/rpctest.Echo/Unary", 0, Code::kResourceExhausted, false},
      {"a call served", "/rpctest.Echo/Unary", 1, Code::kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseTunnelServer::Options options;
    options.tasks = support::Budget::Make("tasks", c.tasks);
    auto server = std::make_shared<ReverseTunnelServer>(fakes::TunnelStub(gateway.address()), options);
    rpctest::RegisterEchoServer(*server, std::make_shared<fakes::EchoService>());
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    Served outcome{.carried = !c.carried};
    std::future<Status> serving =
        std::async(std::launch::async, [&] { return server->Serve(context, {}, &outcome); });
    std::shared_ptr<GatewayTunnel> tunnel = gateway.Accept();
    ASSERT_NE(tunnel, nullptr);
    ASSERT_TRUE(tunnel->Next(-1).has_value()) << "no settings frame";
    if (c.method != nullptr) {
      rpctest::EchoRequest request;
      request.set_text("carried?");
      rpctest::EchoReply reply;
      Status called = tunnel->Call(c.method, request, &reply);
      EXPECT_EQ(static_cast<int>(called.code()), static_cast<int>(c.code)) << called.message();
    }
    std::this_thread::sleep_for(100ms);
    tunnel->Close();
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(serving.get().ok());
    EXPECT_TRUE(outcome.opened);
    EXPECT_EQ(outcome.carried, c.carried);
    EXPECT_GE(outcome.lasted, 100ms) << "it was served for 100 ms after its settings frame";
  }
}

}  // namespace
}  // namespace tunnel
