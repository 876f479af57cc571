#include "rpc/grpc_host.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "fakes/echo_service.h"
#include "rpc/connection_table.h"
#include "rpc/listener.h"
#include "rpc/waiting_calls.h"
#include "fakes/large_reply_peer.h"
#include "rpctest/echo.grpc.pb.h"
#include "support/budget.h"
#include "support/call_costs.h"
#include "support/call_without_request.h"
#include "support/files.h"
#include "support/full_descriptor_table.h"
#include "support/generic_unary_call.h"
#include "support/log_capture.h"
#include "support/memory_peak.h"
#include "support/pool_threads.h"
#include "support/raw_http2_client.h"
#include "support/threads.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

class GrpcHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpctest::RegisterEchoServer(*host_, echo_);
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(host_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = rpctest::Echo::NewStub(channel_);
  }

  std::shared_ptr<GrpcServerHost> host_ = std::make_shared<GrpcServerHost>();
  std::shared_ptr<fakes::EchoService> echo_ = std::make_shared<fakes::EchoService>();
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpctest::Echo::Stub> stub_;
};

TEST_F(GrpcHostTest, UnaryCallCarriesHeadersAndTrailers) {
  grpc::ClientContext context;
  context.AddMetadata("x-echo", "from client");
  rpctest::EchoRequest request;
  request.set_text("hello");
  rpctest::EchoReply reply;
  grpc::Status status = stub_->Unary(&context, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "hello");
  auto header = context.GetServerInitialMetadata().find("echo-header");
  ASSERT_NE(header, context.GetServerInitialMetadata().end());
  EXPECT_EQ(header->second, "hello");
  const auto& trailers = context.GetServerTrailingMetadata();
  ASSERT_EQ(trailers.count("echo-trailer"), 1u);
  ASSERT_EQ(trailers.count("x-echo"), 1u);
  EXPECT_EQ(trailers.find("x-echo")->second, "from client");
}

TEST_F(GrpcHostTest, ErrorsReachTheClientWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  };
  auto unary = [&](rpctest::EchoRequest request) {
    return [this, request] {
      grpc::ClientContext context;
      rpctest::EchoReply reply;
      return stub_->Unary(&context, request, &reply);
    };
  };
  rpctest::EchoRequest failing;
  failing.set_fail(true);
  failing.set_text("it broke");
  rpctest::EchoRequest throwing;
  throwing.set_throw_(true);
  const Case cases[] = {
      {"plain error", unary(failing), grpc::StatusCode::UNKNOWN, "it broke"},
      {"handler throws", unary(throwing), grpc::StatusCode::INTERNAL, "panic"},
      {"left unimplemented",
       [this] {
         grpc::ClientContext context;
         rpctest::EchoReply reply;
         return stub_->Unimplemented(&context, rpctest::EchoRequest(), &reply);
       },
       grpc::StatusCode::UNIMPLEMENTED, "method Unimplemented not implemented"},
  };
  for (const Case& c : cases) {
    grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }
}

// Sends raw bytes to a method through the generic stub and gives the call's status.
grpc::Status CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                     const std::string& bytes) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  grpc::Status result;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response, [&](grpc::Status status) {
    std::lock_guard<std::mutex> lock(mu);
    result = status;
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  done_cv.wait(lock, [&] { return done; });
  return result;
}

TEST_F(GrpcHostTest, UndecodableRequestNeverReachesTheImplementation) {
  grpc::Status status = CallRaw(channel_, "/rpctest.Echo/Unary", "\xff\xff\xff");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(echo_->unary_calls.load(), 0);
}

TEST_F(GrpcHostTest, UnknownServicesAndMethodsAreUnimplemented) {
  grpc::Status service = CallRaw(channel_, "/rpctest.Nope/Unary", "");
  EXPECT_EQ(service.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(service.error_message(), "unknown service rpctest.Nope");
  grpc::Status method = CallRaw(channel_, "/rpctest.Echo/unary", "");
  EXPECT_EQ(method.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(method.error_message(), "unknown method unary for service rpctest.Echo");
}

TEST_F(GrpcHostTest, BidiStreamsBothWaysUntilHalfClose) {
  grpc::ClientContext context;
  auto stream = stub_->Bidi(&context);
  for (int i = 0; i < 3; ++i) {
    rpctest::EchoRequest request;
    request.set_text("m" + std::to_string(i));
    request.set_repeat(2);
    ASSERT_TRUE(stream->Write(request));
    for (int k = 0; k < 2; ++k) {
      rpctest::EchoReply reply;
      ASSERT_TRUE(stream->Read(&reply));
      EXPECT_EQ(reply.text(), "m" + std::to_string(i));
    }
  }
  stream->WritesDone();
  rpctest::EchoReply extra;
  EXPECT_FALSE(stream->Read(&extra));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(echo_->WaitForFinish().ok());
}

TEST_F(GrpcHostTest, ServerAndClientStreamingMethods) {
  grpc::ClientContext server_context;
  rpctest::EchoRequest request;
  request.set_text("s");
  request.set_repeat(3);
  auto reader = stub_->ServerStream(&server_context, request);
  std::vector<std::string> texts;
  rpctest::EchoReply reply;
  while (reader->Read(&reply)) texts.push_back(reply.text());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(texts, (std::vector<std::string>{"s0", "s1", "s2"}));

  grpc::ClientContext client_context;
  rpctest::EchoReply joined;
  auto writer = stub_->ClientStream(&client_context, &joined);
  for (const char* part : {"a", "b", "c"}) {
    rpctest::EchoRequest piece;
    piece.set_text(part);
    ASSERT_TRUE(writer->Write(piece));
  }
  writer->WritesDone();
  EXPECT_TRUE(writer->Finish().ok());
  EXPECT_EQ(joined.text(), "abc");
}

TEST_F(GrpcHostTest, ClientCancelEndsAHandlerWaitingForAMessage) {
  grpc::ClientContext context;
  auto stream = stub_->Bidi(&context);
  rpctest::EchoRequest request;
  request.set_text("x");
  ASSERT_TRUE(stream->Write(request));
  rpctest::EchoReply reply;
  ASSERT_TRUE(stream->Read(&reply));
  context.TryCancel();  // the handler now waits in Recv
  EXPECT_NE(echo_->WaitForFinish().message(), "no handler finished");
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A client of a host bounded as the data-sync server is that sends a request larger than the
// server's memory quota (support::kSyncServerQuota) holds: gRPC ends that call once
// the quota is full, rather than take the request in whole and then refuse it for its size, and
// the host goes on serving.
TEST(GrpcHostQuotaTest, ARequestLargerThanTheQuotaFailsItsCallAtTheQuota) {
  // gRPC is shut down with the program rather than with this test's server: its shutdown waits for
  // the poller it runs for a connection whose writes could not all go out at once (this client's
  // request), which looks again only every 10 s.
  grpc_init();
  HostLimits limits;
  limits.call_tasks = support::Budget::Make("tasks", support::kSyncServerCalls);
  limits.memory_bytes = support::kSyncServerQuota;
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  const std::string address = "127.0.0.1:" + std::to_string(host.port());
  constexpr size_t kLarge = 64 << 20;
  static_assert(kLarge > 4 * support::kSyncServerQuota);
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  grpc::GenericStub large(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  grpc::ByteBuffer request = fakes::LargeReplyPeer::Message(kLarge);
  testing_support::MemoryPeak peak;
  grpc::Status refused = testing_support::GenericUnaryCall(large, "/rpctest.Echo/Unary", std::move(request), 60s);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_LT(peak.RiseKiB(), static_cast<long>(kLarge / 2 / 1024));

  // gRPC drops the rest of the refused request as it comes in; a call open meanwhile may be ended
  // with it.
  auto stub = rpctest::Echo::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::Status served;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    grpc::ClientContext next;
    rpctest::EchoRequest small;
    small.set_text("after");
    rpctest::EchoReply reply;
    served = stub->Unary(&next, small, &reply);
    if (served.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
  }
  EXPECT_TRUE(served.ok()) << served.error_message();
}

// The call's deadline is its handler's: the handler's context carries it (what the handler calls
// with that context inherits it) and ends when it passes. A client normally keeps the deadline too
// and resets the stream when it passes; one that keeps the call open past it (here one without a
// deadline of its own that only sends the call's timeout, in gRPC's own header) does not keep the
// handler running.
TEST_F(GrpcHostTest, DeadlineEndsTheHandlersContext) {
  rpctest::EchoRequest request;
  request.set_sleep_ms(120000);  // far beyond the deadline, so "at once" and "never" stay apart
  for (bool client_keeps_it : {true, false}) {
    SCOPED_TRACE(client_keeps_it ? "the client keeps the deadline"
                                 : "the client keeps the call open");
    const int calls_before = echo_->unary_calls.load();
    Clock::time_point started;  // of the last call
    // A call whose deadline passes before its request reaches a handler never runs one, which a
    // loaded machine can make of any deadline: it is doubled until a handler runs.
    for (auto timeout = 200ms; echo_->unary_calls.load() == calls_before && timeout < 60s;
         timeout *= 2) {
      grpc::ClientContext context;
      if (client_keeps_it) {
        context.set_deadline(std::chrono::system_clock::now() + timeout);
      } else {
        context.AddMetadata("grpc-timeout", std::to_string(timeout.count()) + "m");
      }
      started = Clock::now();
      rpctest::EchoReply reply;
      grpc::Status status = stub_->Unary(&context, request, &reply);
      // The client gives up on its own, or the server ends the call: with the handler's answer to
      // its ended context, or with gRPC's own expiry of the call when that comes first.
      EXPECT_TRUE(status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                  status.error_message() == "context deadline exceeded")
          << status.error_code() << " " << status.error_message();
    }
    EXPECT_EQ(echo_->WaitForFinish(60s).message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - started, 60s);
    std::optional<Clock::time_point> deadline = echo_->unary_deadline();
    if (!deadline) {
      ADD_FAILURE() << "the handler's context has no deadline";
      continue;
    }
    EXPECT_GT(*deadline, started);
    EXPECT_LT(*deadline - started, 60s);
  }
}

TEST_F(GrpcHostTest, ShutdownEndsCallsInFlight) {
  grpc::ClientContext context;
  auto stream = stub_->Bidi(&context);
  rpctest::EchoRequest request;
  ASSERT_TRUE(stream->Write(request));
  rpctest::EchoReply reply;
  ASSERT_TRUE(stream->Read(&reply));
  host_->Shutdown();  // returns only once the handler has ended
  EXPECT_NE(echo_->WaitForFinish(std::chrono::milliseconds(0)).message(), "no handler finished");
}

// A stream used after its call was finished (by a thread the handler left behind; here a callback
// on the call's context, which ends right after the call's status went out) refuses every
// operation instead of touching the finished call.
class LeftBehindUse : public fakes::EchoService {
 public:
  support::Status Bidi(rpctest::Echo_BidiServer& stream) override {
    stream.context().context()->AfterDone([this, stream] () mutable {
      rpctest::EchoRequest request;
      results.push_back(stream.Recv(&request).message());
      results.push_back(stream.Send(rpctest::EchoReply()).message());
      results.push_back(stream.context().SetTrailer({{"late", {"1"}}}).message());
      used.set_value();
    });
    return support::Status();
  }
  std::vector<std::string> results;  // the three operations' error texts
  std::promise<void> used;
};

TEST(GrpcHostFinishedCallTest, RefusesEveryOperationAfterFinish) {
  GrpcServerHost host;
  auto service = std::make_shared<LeftBehindUse>();
  rpctest::RegisterEchoServer(host, service);
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto stub = rpctest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(host.port()),
                                                         grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  auto stream = stub->Bidi(&context);
  EXPECT_TRUE(stream->Finish().ok());
  service->used.get_future().wait();
  EXPECT_EQ(service->results, std::vector<std::string>(3, "already finished"));
}

// Standard error (the process log's lines) caught in memory while it lives; readable without a
// new descriptor, so while the descriptor table is full too.
class StderrTap {
 public:
  StderrTap() : tap_(memfd_create("stderr-tap", MFD_CLOEXEC)), saved_(dup(2)) { dup2(tap_, 2); }
  ~StderrTap() {
    dup2(saved_, 2);
    close(saved_);
    close(tap_);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  // What was written, in lower case.
  std::string Lowered() const {
    std::string text(static_cast<size_t>(lseek(tap_, 0, SEEK_END)), '\0');
    ssize_t got = pread(tap_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

 private:
  int tap_;
  int saved_;
};

// gRPC's own listener stops for good once an accept fails for want of a descriptor. The host's
// listener takes connections again as soon as descriptors are free: the one that waited through
// the shortage and any made after it, whether its accept found no descriptor or took the last and
// left none for its relay.
TEST_F(GrpcHostTest, AcceptsAgainOnceDescriptorsAreFree) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // UBSan tells a readable object from garbage through a pipe of its own, which the full table
  // refuses: the log line of the refused accept would be reported as a call on a bad object.
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test leaves none of";
#endif
#endif
  for (int free : {1, 2}) {
    SCOPED_TRACE(free == 1 ? "no descriptor for the accept" : "the last descriptor taken by the accept");
    // Descriptors that gRPC frees meanwhile (of earlier tests' connections) may spare a connection
    // the shortage: it is served at once then, and another is tried.
    bool met = false;
    for (int tries = 0; tries < 20 && !met; ++tries) {
      int waiting = -1;
      {
        StderrTap log;
        testing_support::FullDescriptorTable table;
        ASSERT_TRUE(table.full());
        // A connection arrives while the table is full: its client takes one of those freed.
        for (int i = 0; i < free; ++i) table.FreeOne();
        waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(waiting, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(host_->port()));
        ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The server has met the full table once it says so; a connection it served or closed
        // without meeting it is readable.
        auto said = [&] { return log.Lowered().find("too many open files") != std::string::npos; };
        pollfd answered{waiting, POLLIN, 0};
        for (auto until = Clock::now() + 2s; !said() && poll(&answered, 1, 0) == 0 && Clock::now() < until;) {
          std::this_thread::sleep_for(10ms);
        }
        met = said();
        table.Free();
      }
      // The waiting connection is taken (the server opens it with its HTTP/2 settings).
      timeval patience{10, 0};
      setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char byte;
      EXPECT_EQ(read(waiting, &byte, 1), 1)
          << (met ? "the waiting connection was not taken" : "the connection was closed without a word");
      close(waiting);
    }
    ASSERT_TRUE(met) << "no accept met the shortage";
    // New calls are served.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    rpctest::EchoRequest request;
    request.set_text("after");
    rpctest::EchoReply reply;
    grpc::Status status = stub_->Unary(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(reply.text(), "after");
  }
}

// True once nothing of `budget` is held (false if that takes ten seconds): a handler's thread gives
// its task back as its handler returns, which may be after its client has had the answer.
bool AllGivenBack(const support::Budget& budget) {
  for (auto until = Clock::now() + 10s; budget.held() != 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  return budget.held() == 0;
}

// A channel with a connection of its own, not shared with any other channel.
std::shared_ptr<grpc::Channel> OwnConnection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                   args);
}

// A call that cannot have a handler thread, because the system refuses one or the host's budget
// has none left, is answered with code 8, and the host goes on serving.
TEST(GrpcHostCallTasksTest, CallWithoutAThreadIsRefusedAndTheNextServed) {
  HostLimits limits;
  limits.call_tasks = support::Budget::Make("tasks", 1);
  const std::shared_ptr<support::Budget>& tasks = limits.call_tasks;
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto stub = rpctest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(host.port()),
                                                         grpc::InsecureChannelCredentials()));
  auto unary = [&] {
    grpc::ClientContext context;
    rpctest::EchoRequest request;
    request.set_text("served");
    rpctest::EchoReply reply;
    grpc::Status status = stub->Unary(&context, request, &reply);
    return status.ok() ? reply.text() : std::to_string(status.error_code()) + " " + status.error_message();
  };
  auto all_given_back = [&] { return AllGivenBack(*tasks); };

  support::FailThreadStarts(1);
  EXPECT_EQ(unary(), "8 no thread left for rpctest.Echo/Unary");
  EXPECT_TRUE(all_given_back());
  EXPECT_EQ(unary(), "served");

  // A stream holds the one task; a call meanwhile is refused, and served once the stream ended.
  // The stream has a connection of its own: on one connection, the call would wait for its share
  // of the handlers (relay.h).
  ASSERT_TRUE(all_given_back());
  grpc::ClientContext held;
  auto stream = rpctest::Echo::NewStub(OwnConnection(host.port()))->Bidi(&held);
  ASSERT_TRUE(stream->Write(rpctest::EchoRequest()));
  rpctest::EchoReply reply;
  ASSERT_TRUE(stream->Read(&reply));
  EXPECT_EQ(unary(), "8 rpctest.Echo/Unary: no tasks left (1 of 1 held)");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(all_given_back());
  EXPECT_EQ(unary(), "served");
}

// The echo service, keeping the thread its last unary call ran on.
class ThreadKeepingEcho : public fakes::EchoService {
 public:
  support::Result<rpctest::EchoReply> Unary(rpc::CallContext& call, const rpctest::EchoRequest& request) override {
    last_thread = gettid();
    return fakes::EchoService::Unary(call, request);
  }
  std::atomic<pid_t> last_thread{0};
};

// A handler's thread waits in the pool once its call is done, and a later call runs on a thread that
// waited there: in steady state a call starts no thread.
TEST(GrpcHostCallTasksTest, ACallRunsOnAThreadThatWaitedInThePool) {
  HostLimits limits;
  limits.call_tasks = support::Budget::Make("tasks", 2);
  GrpcServerHost host(limits);
  auto echo = std::make_shared<ThreadKeepingEcho>();
  rpctest::RegisterEchoServer(host, echo);
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto stub = rpctest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(host.port()),
                                                         grpc::InsecureChannelCredentials()));
  auto unary = [&] {
    grpc::ClientContext context;
    rpctest::EchoReply reply;
    return stub->Unary(&context, rpctest::EchoRequest(), &reply).ok();
  };
  ASSERT_TRUE(unary());
  const pid_t first = echo->last_thread;
  std::set<pid_t> waiting;
  auto waits = [&] {
    waiting = testing_support::ThreadsWaitingInThePool();
    return waiting.contains(first);
  };
  for (auto until = Clock::now() + 10s; !waits() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waits()) << "the first call's thread does not wait";
  ASSERT_TRUE(unary());
  EXPECT_TRUE(waiting.contains(echo->last_thread)) << "the second call started a thread";
}

// A unary call takes its thread and its task only once its request has come: calls whose request
// does not come hold neither, however many there are, and end when their client goes, half-closes
// or lets their deadline pass.
TEST(GrpcHostCallTasksTest, AUnaryCallHoldsNothingUntilItsRequestHasCome) {
  HostLimits limits;
  // Enough that the connection's share of them (relay.h) lets every call open.
  limits.call_tasks = support::Budget::Make("tasks", 64);
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(host.port()), grpc::InsecureChannelCredentials());
  auto stub = rpctest::Echo::NewStub(channel);
  grpc::GenericStub generic(channel);
  auto unary = [&](const std::string& text) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    rpctest::EchoRequest request;
    request.set_text(text);
    rpctest::EchoReply reply;
    grpc::Status status = stub->Unary(&context, request, &reply);
    return status.ok() ? reply.text() : std::to_string(status.error_code()) + " " + status.error_message();
  };

  using testing_support::CallWithoutRequest;
  struct Ending {
    const char* name;
    std::chrono::milliseconds timeout;  // sent in gRPC's header alone: only the server ends it
    std::function<void(CallWithoutRequest&)> end;
    std::vector<std::string> statuses;  // what the client may be told, any of them
  };
  const Ending endings[] = {
      {"client cancels", 0ms, [](CallWithoutRequest& call) { call.Cancel(); }, {"1 CANCELLED"}},
      {"client half-closes", 0ms, [](CallWithoutRequest& call) { call.HalfClose(); }, {"2 EOF"}},
      {"deadline passes", 300ms, nullptr, {"4 Deadline Exceeded", "2 context deadline exceeded"}},
  };
  std::vector<std::unique_ptr<CallWithoutRequest>> open;
  for (int round = 0; round < 4; ++round) {
    for (const Ending& ending : endings) {
      open.push_back(std::make_unique<CallWithoutRequest>(generic, "/rpctest.Echo/Unary", ending.timeout));
    }
  }
  // Twice, so that the server has met the calls opened before on the same connection.
  EXPECT_EQ(unary("served"), "served");
  EXPECT_EQ(unary("served again"), "served again");
  EXPECT_TRUE(AllGivenBack(*limits.call_tasks)) << "calls waiting for their request hold "
                                                << limits.call_tasks->held() << " tasks";

  for (size_t i = 0; i < open.size(); ++i) {
    const Ending& ending = endings[i % std::size(endings)];
    SCOPED_TRACE(ending.name);
    if (ending.end) ending.end(*open[i]);
    std::optional<grpc::Status> status = open[i]->Ended(20s);
    ASSERT_TRUE(status.has_value()) << "the call did not end";
    std::string said = std::to_string(status->error_code()) + " " + status->error_message();
    EXPECT_THAT(said, testing::AnyOfArray(ending.statuses));
  }
  EXPECT_TRUE(AllGivenBack(*limits.call_tasks));
}

// A TCP connection to the host on the loopback address that sends nothing.
support::UniqueFd ConnectTo(int port) {
  support::UniqueFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return connection;
}

// Whether the server closes `connection` within `patience`; what it sends first (its settings)
// is read and dropped.
bool ServerCloses(int connection, std::chrono::milliseconds patience_ms = 10s) {
  timeval patience{static_cast<time_t>(patience_ms.count() / 1000), static_cast<suseconds_t>(patience_ms.count() % 1000 * 1000)};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char buffer[256];
  while (true) {
    ssize_t n = read(connection, buffer, sizeof buffer);
    if (n <= 0) return n == 0 || errno == ECONNRESET;
  }
}

// Whether the server has left `connection` open so far.
bool ServerKeeps(int connection) {
  char buffer[256];
  while (recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  pollfd ended{connection, POLLRDHUP, 0};
  return errno == EAGAIN && poll(&ended, 1, 0) == 0;
}


// The echo of `text` through `channel`, or the call's status. Waiting for the channel to be ready,
// the call goes through connection attempts that fail until one is taken.
std::string Echo(const std::shared_ptr<grpc::Channel>& channel, const std::string& text,
                 bool wait_for_ready = false) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  context.set_wait_for_ready(wait_for_ready);
  rpctest::EchoRequest request;
  request.set_text(text);
  rpctest::EchoReply reply;
  grpc::Status status = rpctest::Echo::NewStub(channel)->Unary(&context, request, &reply);
  return status.ok() ? reply.text() : std::to_string(status.error_code()) + " " + status.error_message();
}

// Past the bound of calls that wait for their request, a new one ends the oldest of the connection
// with the most waiting, with the host's own status: a client that opens such calls without end
// holds no more than the bound and ends only its own calls; the calls of other connections, older
// ones included, are kept, and a caller is served meanwhile.
TEST(GrpcHostCallTasksTest, CallsWaitingForTheirRequestPastTheBoundEndTheFloodersOldest) {
  HostLimits limits;
  // Handlers enough that the flooder's share of them (relay.h) lets all its calls open.
  limits.call_tasks = support::Budget::Make("tasks", 64);
  limits.waiting_calls = 4;
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto quiet = OwnConnection(host.port());
  auto flooder = OwnConnection(host.port());
  grpc::GenericStub quiet_stub(quiet);
  grpc::GenericStub flooder_stub(flooder);
  testing_support::LogCapture log;

  using testing_support::CallWithoutRequest;
  // The oldest waiting call of all, on a connection of its own.
  CallWithoutRequest kept(quiet_stub, "/rpctest.Echo/Unary");
  ASSERT_FALSE(kept.Ended(200ms)) << "a call that waits for its request ended before the bound was met";
  std::vector<std::unique_ptr<CallWithoutRequest>> open;
  for (int i = 0; i < 10; ++i) {
    open.push_back(std::make_unique<CallWithoutRequest>(flooder_stub, "/rpctest.Echo/Unary"));
  }
  // The server may take calls of one connection in another order than they were opened: which
  // ones end is not told, how many is.
  auto ended = [&](std::chrono::milliseconds patience) {
    int count = 0;
    for (const auto& call : open) {
      std::optional<grpc::Status> status = call->Ended(patience);
      if (!status) continue;
      ++count;
      EXPECT_EQ(status->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status->error_message();
      EXPECT_EQ(status->error_message(), "rpctest.Echo/Unary: ended for a newer call, too many wait for their request");
    }
    return count;
  };
  for (auto until = Clock::now() + 20s; ended(0ms) < 7 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended(100ms), 7);

  // A caller's request follows its headers at once; its call, listed meanwhile, ends one more of
  // the flooder's.
  EXPECT_EQ(Echo(OwnConnection(host.port()), "served"), "served");
  for (auto until = Clock::now() + 20s; ended(0ms) < 8 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended(100ms), 8);
  std::optional<grpc::Status> quiet_end = kept.Ended(0ms);
  EXPECT_FALSE(quiet_end) << "the call of the quiet connection was ended: " << quiet_end->error_message();
  EXPECT_EQ(log.Count("rpctest.Echo/Unary: 4 calls wait for their request, the most the server keeps"), 1)
      << log.Text();
}

// A unary call whose request has not come within the host's bound is ended with code 4, saying so,
// and that is logged; a call whose request follows its headers is served meanwhile, and one whose
// client ends it first ends as its client said.
TEST(GrpcHostCallTasksTest, ACallWhoseRequestDoesNotComeInTimeIsEnded) {
  HostLimits limits;
  limits.request_within = 300ms;
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto channel = OwnConnection(host.port());
  grpc::GenericStub stub(channel);
  testing_support::LogCapture log;
  using testing_support::CallWithoutRequest;
  std::vector<std::unique_ptr<CallWithoutRequest>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<CallWithoutRequest>(stub, "/rpctest.Echo/Unary"));
  CallWithoutRequest cancelled(stub, "/rpctest.Echo/Unary");
  cancelled.Cancel();
  EXPECT_EQ(Echo(channel, "served"), "served");
  for (const auto& call : waiting) {
    std::optional<grpc::Status> status = call->Ended(20s);
    ASSERT_TRUE(status.has_value()) << "a call whose request never came was kept";
    EXPECT_EQ(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(status->error_message(), "rpctest.Echo/Unary: the request did not come within 300 ms");
  }
  std::optional<grpc::Status> cancelled_end = cancelled.Ended(20s);
  ASSERT_TRUE(cancelled_end.has_value());
  EXPECT_EQ(cancelled_end->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.WaitFor("rpctest.Echo/Unary: a call's request did not come within 300 ms of its headers"))
      << log.Text();
  EXPECT_EQ(Echo(channel, "served again"), "served again");
}

// A host whose budget can never give a call its task (a task limit the daemon's own threads fill)
// refuses a unary call at once, as the budget says, rather than wait for its request first: that
// wait would hold the call for nothing, and need the deadline timer's thread the limit may refuse.
TEST(GrpcHostCallTasksTest, AHostWithNoTaskToGiveRefusesACallWithoutWaitingForItsRequest) {
  HostLimits limits;
  limits.call_tasks = support::Budget::Make("tasks", 0);
  limits.request_within = 1h;
  GrpcServerHost host(limits);
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  grpc::GenericStub stub(OwnConnection(host.port()));
  testing_support::CallWithoutRequest call(stub, "/rpctest.Echo/Unary");
  std::optional<grpc::Status> status = call.Ended(10s);
  ASSERT_TRUE(status.has_value()) << "the call waits for a request it could never be served for";
  EXPECT_EQ(status->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status->error_message(), "rpctest.Echo/Unary: no tasks left (0 of 0 held)");
}

// A wait for a request that no thread can time (the deadline timer's start refused, in a process of
// its own where the timer has not started yet) ends its call at once, saying why, rather than
// leaving it to wait without a bound.
TEST(WaitingCallsDeathTest, AWaitThatNoThreadCanTimeEndsItsCallAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto calls = std::make_shared<WaitingCalls>(0, 5s);
        std::optional<Status> ended;
        support::FailThreadStarts(1);
        auto entry = calls->Add("peer", "rpctest.Echo/Unary", [&](const Status& why) { ended = why; });
        support::FailThreadStarts(0, 0);
        const bool right = ended == support::NoThreadFor("the deadline timer") && calls->Remove(entry);
        std::fprintf(stderr, "ended: %s\n", ended ? ended->message().c_str() : "no");
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ended: no thread left for the deadline timer");
}

class GrpcHostConnectionsTest : public ::testing::Test {
 protected:
  void Start(HostLimits limits) {
    limits_ = limits;
    host_ = std::make_unique<GrpcServerHost>(limits);
    rpctest::RegisterEchoServer(*host_, std::make_shared<fakes::EchoService>());
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
  }

  // True once the host counts `n` connections (false if that takes ten seconds).
  bool AwaitCounted(int64_t n) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (limits_.connection_descriptors->held() == n * support::kServedConnection.descriptors) return true;
    }
    return false;
  }

  testing_support::LogCapture log_;
  HostLimits limits_;
  std::unique_ptr<GrpcServerHost> host_;
};

// A client on a connection of its own that keeps a call in a handler (a stream, its first message
// echoed).
struct BusyClient {
  explicit BusyClient(int port, bool wait_for_ready = false)
      : channel(OwnConnection(port)), stub(rpctest::Echo::NewStub(channel)) {
    served = Echo(channel, "first", wait_for_ready);
    stream = stub->Bidi(&held);
    rpctest::EchoReply reply;
    if (!stream->Write(rpctest::EchoRequest()) || !stream->Read(&reply)) served = "the stream failed";
  }
  ~BusyClient() {
    held.TryCancel();
    stream->Finish();
  }
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<rpctest::Echo::Stub> stub;
  std::string served;
  grpc::ClientContext held;
  std::unique_ptr<grpc::ClientReaderWriter<rpctest::EchoRequest, rpctest::EchoReply>> stream;
};

// With the bound met by connections that have calls in handlers, a new connection is closed at
// once, and that is said once however many come; a client that leaves makes room for the next.
TEST_F(GrpcHostConnectionsTest, BeyondTheBoundConnectionsAreClosedAndThatIsSaidOnce) {
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", 2 * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  std::vector<std::unique_ptr<BusyClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<BusyClient>(port));
    ASSERT_EQ(clients.back()->served, "first");
  }

  for (int extra = 0; extra < 3; ++extra) {
    support::UniqueFd connection = ConnectTo(port);
    ASSERT_TRUE(connection.valid());
    EXPECT_TRUE(ServerCloses(connection.get())) << "connection " << extra << " beyond the bound was kept";
  }
  EXPECT_EQ(log_.Count("2 connections open, the most it keeps: "), 1) << log_.Text();
  EXPECT_EQ(limits.connection_descriptors->held(), 2 * support::kServedConnection.descriptors);
  for (const auto& client : clients) EXPECT_EQ(Echo(client->channel, "still served"), "still served");

  clients.pop_back();
  EXPECT_EQ(Echo(OwnConnection(port), "in its place", /*wait_for_ready=*/true), "in its place");
  EXPECT_EQ(Echo(clients.front()->channel, "and the other"), "and the other");

  // A client that leaves and comes back again and again finds it full each time: said no more.
  for (int round = 0; round < 3; ++round) {
    clients.push_back(std::make_unique<BusyClient>(port, /*wait_for_ready=*/true));
    ASSERT_EQ(clients.back()->served, "first");
    support::UniqueFd connection = ConnectTo(port);
    ASSERT_TRUE(connection.valid());
    EXPECT_TRUE(ServerCloses(connection.get())) << "round " << round;
    clients.pop_back();
  }
  EXPECT_EQ(log_.Count("2 connections open, the most it keeps: "), 1) << log_.Text();
}

// With the bound met by connections whose calls all wait for their request, which hold no handler,
// each new client that makes a call takes the place of one of them and is served.
TEST_F(GrpcHostConnectionsTest, ConnectionsWhoseCallsWaitForTheirRequestKeepNoClientOut) {
  constexpr int kPlaces = 4;
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", kPlaces * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  std::vector<std::unique_ptr<testing_support::CallWithoutRequest>> waiting;
  for (int i = 0; i < kPlaces; ++i) {
    channels.push_back(OwnConnection(port));
    ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + 10s));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
    waiting.push_back(std::make_unique<testing_support::CallWithoutRequest>(*stubs.back(), "/rpctest.Echo/Unary"));
  }
  ASSERT_TRUE(AwaitCounted(kPlaces));
  for (int i = 0; i < 2 * kPlaces; ++i) {
    EXPECT_EQ(Echo(OwnConnection(port), "served"), "served") << "client " << i;
  }
  waiting.clear();
}

// With the bound met by connections that have no call open, a new client takes the place of one
// of them: first of one that has never made a call, though it came later, then of one that made a
// call and went silent.
TEST_F(GrpcHostConnectionsTest, IdleConnectionsGiveTheirPlaceToANewClient) {
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", 2 * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  auto called_once = OwnConnection(port);
  ASSERT_EQ(Echo(called_once, "once"), "once");
  support::UniqueFd silent = ConnectTo(port);
  ASSERT_TRUE(AwaitCounted(2));

  auto new_client = OwnConnection(port);
  EXPECT_EQ(Echo(new_client, "new client"), "new client");
  EXPECT_TRUE(ServerCloses(silent.get())) << "an idle connection that never made a call was kept";
  EXPECT_FALSE(called_once->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 200ms))
      << "a connection that had made a call gave its place before one that never had";
  EXPECT_EQ(Echo(OwnConnection(port), "and another"), "and another");
  EXPECT_TRUE(called_once->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 10s))
      << "the connection idle longest, which had made a call, was kept";
  EXPECT_EQ(log_.Count("2 connections open, the most it keeps: "), 1) << log_.Text();
}

// A call refused for want of a task proves nothing: at the bound, its connection gives its place
// before one whose call was served, though that one has been idle longer.
TEST_F(GrpcHostConnectionsTest, ACallRefusedForWantOfATaskProvesNothing) {
  HostLimits limits;
  limits.call_tasks = support::Budget::Make("tasks", 1);
  limits.connection_descriptors = support::Budget::Make("descriptors", 3 * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  auto served = OwnConnection(port);
  ASSERT_EQ(Echo(served, "once"), "once");
  BusyClient busy(port);  // holds the one task
  ASSERT_EQ(busy.served, "first");
  auto refused = OwnConnection(port);
  ASSERT_EQ(Echo(refused, "refused"), "8 rpctest.Echo/Unary: no tasks left (1 of 1 held)");
  ASSERT_TRUE(AwaitCounted(3));
  std::this_thread::sleep_for(ConnectionTable::kProvingTime);

  support::UniqueFd newcomer = ConnectTo(port);
  ASSERT_TRUE(newcomer.valid());
  EXPECT_TRUE(refused->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 10s))
      << "the connection whose call was refused kept its place";
  EXPECT_FALSE(served->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 200ms))
      << "a connection whose call was served gave its place before one whose call was refused";
}

// Beyond the bound, peers that connect again and again and dribble their preface, each given its
// place in turn, never keep a new client out: it waits for the place of one that has had its time
// to start a call, and is served.
TEST_F(GrpcHostConnectionsTest, PeersThatDribbleTheirPrefaceKeepNoClientOut) {
  constexpr int kPlaces = 2, kDribblers = 5, kClients = 4;
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", kPlaces * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::vector<std::thread> dribblers;
  for (int i = 0; i < kDribblers; ++i) {
    dribblers.emplace_back([&] {
      const std::string& preface = testing_support::http2::kPreface;
      while (!stop) {
        support::UniqueFd connection = ConnectTo(port);
        for (size_t at = 0; connection.valid() && !stop; at = (at + 1) % preface.size()) {
          if (send(connection.get(), preface.data() + at, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(100ms);
          char byte;
          ssize_t n = recv(connection.get(), &byte, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
        closed++;
      }
    });
  }
  for (auto until = Clock::now() + 10s; closed < kDribblers && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(Echo(OwnConnection(port), "served"), "served") << "client " << i;
  }
  stop = true;
  for (std::thread& dribbler : dribblers) dribbler.join();
}

// A call keeps only its own connection from being closed for want of a call: another peer's
// connection from the same port, on another address, is closed in time.
TEST_F(GrpcHostConnectionsTest, ACallCountsOnlyForItsOwnPeersConnection) {
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", 10 * support::kServedConnection.descriptors);
  limits.first_call_within = 300ms;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  testing_support::RawHttp2Client calling(host_->port(), "127.0.0.1");
  ASSERT_TRUE(calling.connected());
  ASSERT_TRUE(AwaitCounted(1));
  // Taken after the calling one: the newer of the two from that port.
  testing_support::RawHttp2Client silent(host_->port(), "127.0.0.2", calling.local_port());
  ASSERT_TRUE(silent.connected()) << std::strerror(errno);
  ASSERT_TRUE(AwaitCounted(2));
  ASSERT_EQ(calling.Open(1, "/rpctest.Echo/Unary", testing_support::RawHttp2Client::Calls::kWhole), 1);

  EXPECT_TRUE(ServerCloses(silent.fd())) << "a connection that made no call was kept for another's";
  EXPECT_TRUE(ServerKeeps(calling.fd()));
}

// A connection that starts no call in time is closed, whether its client said nothing or set the
// connection up and called nothing; one that has started a call is kept.
TEST_F(GrpcHostConnectionsTest, AConnectionThatStartsNoCallInTimeIsClosed) {
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", 10 * support::kServedConnection.descriptors);
  limits.first_call_within = 200ms;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int port = host_->port();
  support::UniqueFd silent = ConnectTo(port);
  auto idle = OwnConnection(port);
  ASSERT_TRUE(idle->WaitForConnected(std::chrono::system_clock::now() + 10s));
  auto calling = OwnConnection(port);
  ASSERT_EQ(Echo(calling, "called"), "called");
  // Taken after the calling one, so due after it.
  support::UniqueFd later = ConnectTo(port);

  EXPECT_TRUE(ServerCloses(silent.get())) << "a connection that said nothing was kept";
  EXPECT_TRUE(idle->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 10s))
      << "a connection set up without a call was kept";
  EXPECT_TRUE(ServerCloses(later.get()));
  EXPECT_FALSE(calling->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 500ms))
      << "a connection that had started a call was closed";
  EXPECT_EQ(Echo(calling, "again"), "again");
  EXPECT_TRUE(AwaitCounted(1)) << limits.connection_descriptors->held();
}

// A connection's descriptors, its relay's included, are all given back once its client has gone,
// however its last bytes and its close come, together or apart: the places of clients gone are
// taken by new ones that keep calls open.
TEST_F(GrpcHostConnectionsTest, AConnectionWhoseClientHasGoneHoldsNoDescriptor) {
  HostLimits limits;
  limits.connection_descriptors = support::Budget::Make("descriptors", 2 * support::kServedConnection.descriptors);
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  for (int i = 0; i < 20; ++i) {
    testing_support::RawHttp2Client client(host_->port());
    ASSERT_TRUE(client.connected());
    client.Open(1 + i % 3, "/rpctest.Echo/Unary", testing_support::RawHttp2Client::Calls::kWhole);
  }
  for (int i = 0; i < 2; ++i) {
    BusyClient busy(host_->port(), /*wait_for_ready=*/true);
    EXPECT_EQ(busy.served, "first") << "busy client " << i;
  }
  BusyClient first(host_->port(), /*wait_for_ready=*/true);
  BusyClient second(host_->port(), /*wait_for_ready=*/true);
  EXPECT_EQ(first.served, "first");
  EXPECT_EQ(second.served, "first") << limits.connection_descriptors->held() << " descriptors held";
}

// A host of `handlers` handler tasks and as many connections serving the echo service, bounded
// besides by `calls`, and a client's connection of its own to it.
struct FloodedHost {
  explicit FloodedHost(int64_t handlers, CallBounds calls = {}) : limits(LimitsOf(handlers, calls)), host(limits) {
    rpctest::RegisterEchoServer(host, echo);
    started = host.Start("127.0.0.1:0").ok();
    if (started) own = OwnConnection(host.port());
  }
  static HostLimits LimitsOf(int64_t handlers, CallBounds calls) {
    HostLimits limits;
    limits.call_tasks = support::Budget::Make("tasks", handlers);
    limits.connection_descriptors = support::Budget::Make("descriptors", handlers * support::kServedConnection.descriptors);
    limits.connection_calls = calls;
    return limits;
  }
  int port() const { return host.port(); }

  HostLimits limits;
  GrpcServerHost host;
  std::shared_ptr<fakes::EchoService> echo = std::make_shared<fakes::EchoService>();
  bool started = false;
  std::shared_ptr<grpc::Channel> own;
};

// One connection flooded with calls that end without being served is shut down once past its
// CallBounds, which ends all its calls at once; that is said once, a client on a connection of its
// own is served throughout, and the next connection from the flooding host is taken as any other:
// no client is refused for another's flood.
TEST(GrpcHostFloodTest, AConnectionPastItsCallBoundsIsClosedAndTheNextTaken) {
  using Calls = testing_support::RawHttp2Client::Calls;
  struct Case {
    const char* name;
    Calls calls;
    const char* path;
  };
  const Case cases[] = {
      {"whole calls of an unknown method", Calls::kWhole, "/rpctest.Echo/Nope"},
      {"calls cancelled as soon as opened", Calls::kCancelled, "/rpctest.Echo/Unary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodedHost flooded(8, {.open = 32, .per_second = 200, .burst = 32});
    ASSERT_TRUE(flooded.started);
    auto& own = flooded.own;
    ASSERT_EQ(Echo(own, "before"), "before");
    testing_support::LogCapture log;

    testing_support::RawHttp2Client flooder(flooded.port());
    ASSERT_TRUE(flooder.connected());
    const int sent = flooder.Open(20000, c.path, c.calls);
    EXPECT_TRUE(ServerCloses(flooder.fd())) << "the flooding connection was kept after " << sent << " calls";
    EXPECT_EQ(Echo(own, "during"), "during");
    // Said by the thread that closed it, maybe a moment after.
    EXPECT_TRUE(log.WaitFor("too many calls on one connection")) << log.Text();
    EXPECT_EQ(log.Count("too many calls on one connection"), 1) << log.Text();

    // The flooder's next connection, and any other client's from this host, are taken at once.
    testing_support::RawHttp2Client next(flooded.port(), "127.0.0.5");
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.Open(1, "/rpctest.Echo/Unary", Calls::kWhole), 1);
    EXPECT_FALSE(ServerCloses(next.fd(), 500ms)) << "the flooding host's next connection was closed";
    EXPECT_EQ(Echo(OwnConnection(flooded.port()), "after"), "after");
  }
}

// Calls whose handlers are slow hold their connection at its share for as long as they run, and
// the client's further calls go on as they end: none is failed, however long the handlers take,
// and the connection is never closed for it.
TEST(GrpcHostFloodTest, SlowHandlersHoldTheirConnectionButNeverHaveItClosed) {
  FloodedHost flooded(8);  // a share of 4 to a connection alone
  ASSERT_TRUE(flooded.started);
  testing_support::LogCapture log;
  auto stub = rpctest::Echo::NewStub(flooded.own);
  constexpr int kCalls = 10;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&stub, i] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 60s);
      rpctest::EchoRequest request;
      request.set_text("slow " + std::to_string(i));
      request.set_sleep_ms(2500);
      rpctest::EchoReply reply;
      grpc::Status status = stub->Unary(&context, request, &reply);
      return status.ok() ? reply.text() : std::to_string(status.error_code()) + " " + status.error_message();
    }));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i].get(), "slow " + std::to_string(i));
  EXPECT_EQ(flooded.echo->unary_calls, kCalls);
  EXPECT_EQ(log.Count("too many calls"), 0) << log.Text();
}

// Calls that gRPC answers itself, without handing them to the host (a HEADERS without :path), count
// open on their connection only until gRPC has ended them on the wire: they neither hold their own
// connection at its share nor shrink another's.
TEST(GrpcHostFloodTest, CallsGrpcAnswersItselfCountOnlyUntilItEndsThem) {
  using Calls = testing_support::RawHttp2Client::Calls;
  FloodedHost flooded(8);  // a share of 4 to a connection alone
  ASSERT_TRUE(flooded.started);
  std::vector<std::unique_ptr<testing_support::RawHttp2Client>> pathless;
  for (int i = 0; i < 3; ++i) {
    auto& client = pathless.emplace_back(std::make_unique<testing_support::RawHttp2Client>(flooded.port()));
    ASSERT_TRUE(client->connected());
    ASSERT_EQ(client->Open(21, "", Calls::kWithoutPath), 21);
  }
  // On one of those connections, behind its 21, a call is served.
  rpctest::EchoRequest request;
  request.set_text("behind");
  ASSERT_EQ(pathless[0]->Open(1, "/rpctest.Echo/Unary", Calls::kWhole, request.SerializeAsString()), 1);
  for (auto until = Clock::now() + 10s; flooded.echo->unary_calls < 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(flooded.echo->unary_calls, 1) << "a call behind calls gRPC answered itself was held";

  // A client's connection has its whole share: four slow calls in handlers at once.
  auto stub = rpctest::Echo::NewStub(flooded.own);
  std::vector<std::future<grpc::Status>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&stub] {
      grpc::ClientContext context;
      rpctest::EchoRequest request;
      request.set_sleep_ms(1500);
      rpctest::EchoReply reply;
      return stub->Unary(&context, request, &reply);
    }));
  }
  int64_t most_held = 0;
  for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    most_held = std::max(most_held, flooded.limits.call_tasks->held());
  }
  EXPECT_EQ(most_held, 4) << "the calls gRPC answered itself shrank another connection's share";
  for (auto& call : slow) EXPECT_TRUE(call.get().ok());
}

// Connections with their share of the host's calls open (8 handlers / (the other connections
// with calls open + 2)) are read no further: their clients' writes stall in the socket while gRPC
// has parsed none of the calls behind, a client on a connection of its own is served meanwhile,
// and as the open calls are done the next are let in, without the connections being closed.
TEST(GrpcHostFloodTest, ConnectionsAtTheirShareOfCallsAreReadNoFurtherUntilOneIsDone) {
  constexpr int64_t kHandlers = 8;
  for (const int flooders : {1, 3}) {
    SCOPED_TRACE(std::to_string(flooders) + " flooding connections");
    FloodedHost flooded(kHandlers);
    ASSERT_TRUE(flooded.started);
    auto& echo = flooded.echo;
    auto& own = flooded.own;
    const HostLimits& limits = flooded.limits;
    const GrpcServerHost& host = flooded.host;
    ASSERT_EQ(Echo(own, "before"), "before");
    testing_support::LogCapture log;

    const int64_t share = kHandlers / (flooders + 1);
    rpctest::EchoRequest slow;  // each holds its handler's task a moment
    slow.set_sleep_ms(300);
    std::vector<std::unique_ptr<testing_support::RawHttp2Client>> clients;
    int sent = 0;
    for (int i = 0; i < flooders; ++i) {
      auto& flooder = clients.emplace_back(std::make_unique<testing_support::RawHttp2Client>(host.port()));
      ASSERT_TRUE(flooder->connected());
      flooder->SetSendPatience(500ms);
      const int opened = flooder->Open(200000, "/rpctest.Echo/Unary", testing_support::RawHttp2Client::Calls::kWhole,
                                       slow.SerializeAsString());
      ASSERT_EQ(flooder->send_error(), EAGAIN) << "flooder " << i << "'s writes never stalled: " << opened
                                               << " calls sent, then " << std::strerror(flooder->send_error());
      sent += opened;
    }
    // The calls let in before the last flooder came, with a larger share, are done within moments.
    const int before_turnover = echo->unary_calls;
    for (auto until = Clock::now() + 10s;
         echo->unary_calls < before_turnover + 2 * flooders * share && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    int64_t most_held = 0;
    for (int look = 0; look < 10; ++look) {
      most_held = std::max(most_held, limits.call_tasks->held());
      std::this_thread::sleep_for(50ms);
    }
    // Alone, a flooder holds its share; beside others, shares grow and shrink as the others' calls
    // come and go, and the flooders together hold every handler but the last at most.
    const int64_t most = flooders == 1 ? share : kHandlers - 1;
    EXPECT_LE(most_held, most) << "the flooders had more calls open than they may";
    const int served = echo->unary_calls - 1;
    EXPECT_EQ(Echo(own, "during"), "during");
    EXPECT_LT(served, sent / 2) << "gRPC took the calls behind the shares";
    for (auto until = Clock::now() + 10s; echo->unary_calls - 2 <= served && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(echo->unary_calls - 2, served) << "no call was let in as the open ones were done";
    for (const auto& flooder : clients) EXPECT_TRUE(ServerKeeps(flooder->fd()));
    EXPECT_EQ(log.Count("too many calls"), 0) << log.Text();
  }
}

// A connection whose client floods gRPC with frames it would answer, queue or keep beyond what any
// client sends, or breaks a rule of HTTP/2 that gRPC does not hold it to, is closed by the relay
// (StreamCounter) and that is said naming the reason; a client on a connection of its own is served
// meanwhile, and a call that follows a HEADERS on an even stream is never served.
TEST(GrpcHostFloodTest, FramesPastWhatAnyClientSendsCloseTheConnection) {
  using Frames = testing_support::RawHttp2Client::Frames;
  struct Case {
    const char* name;
    std::optional<Frames> frames;  // none: one HEADERS on an even stream, then calls
    bool reads;
    const char* reason;
  };
  const Case cases[] = {
      {"a HEADERS on an even stream, then calls", std::nullopt, true, "on stream 0 or an even stream"},
      {"a header block continued without end", Frames::kEndlessBlock, true, "a header block past"},
      {"CONTINUATIONs of tiny header fields", Frames::kTinyHeaderBlock, true, "a header block past"},
      {"PINGs, their ACKs read at once", Frames::kPings, true, "PINGs unanswered"},
      {"PINGs, nothing read", Frames::kPings, false, "PINGs unanswered"},
      {"SETTINGS", Frames::kSettings, true, "SETTINGS frames unanswered"},
      {"PRIORITY on streams never opened", Frames::kPriorities, true, "more PRIORITY frames"},
      {"RST_STREAM on streams never opened", Frames::kResets, true, "more RST_STREAM frames"},
      {"empty DATA on streams never opened", Frames::kEmptyData, true, "empty frames in a row"},
      {"WINDOW_UPDATEs", Frames::kWindowUpdates, false, "more WINDOW_UPDATE frames"},
      {"a request of 4 MiB a byte a frame", Frames::kDribble, true, "a message in more DATA frames"},
      {"requests in frames of a KiB spaced out by unknown frames", Frames::kSpacedRequests, true,
       "passed while it was in assembly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodedHost flooded(8);  // a relay of its own, whose warnings are said afresh
    ASSERT_TRUE(flooded.started);
    ASSERT_EQ(Echo(flooded.own, "before"), "before");
    testing_support::LogCapture log;
    const int served = flooded.echo->unary_calls;
    testing_support::RawHttp2Client flooder(flooded.port());
    ASSERT_TRUE(flooder.connected());
    if (!c.reads) flooder.StopReading();
    flooder.DribbleTo("/rpctest.Echo/Unary");
    int sent = 0;
    if (c.frames) {
      sent = flooder.Flood(200000, *c.frames);
    } else {
      ASSERT_TRUE(flooder.OpenOn(0x7ffffffe, "/rpctest.Echo/Unary"));
      sent = flooder.Open(20000, "/rpctest.Echo/Unary", testing_support::RawHttp2Client::Calls::kWhole);
    }
    EXPECT_TRUE(ServerCloses(flooder.fd())) << "the flooding connection was kept after " << sent << " frames";
    EXPECT_TRUE(log.WaitFor(c.reason)) << log.Text();
    EXPECT_EQ(flooded.echo->unary_calls, served) << "calls of the flooding connection were served";
    EXPECT_EQ(Echo(flooded.own, "after"), "after");
  }
}

// A connection whose client has ended its side, or reset it, before it is taken is gone: the
// listener closes it instead of handing it to gRPC. One whose client has only sent is not.
TEST(ListenerTest, AClientThatHasEndedItsSideIsGone) {
  support::UniqueFd listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening.get(), 8), 0);
  ASSERT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const struct {
    const char* name;
    std::function<void(support::UniqueFd&)> client;
    bool gone;
  } cases[] = {
      {"sent and kept open", [](support::UniqueFd& fd) { send(fd.get(), "PRI", 3, MSG_NOSIGNAL); }, false},
      {"sent and ended its side",
       [](support::UniqueFd& fd) {
         send(fd.get(), "PRI", 3, MSG_NOSIGNAL);
         shutdown(fd.get(), SHUT_WR);
       },
       true},
      {"closed", [](support::UniqueFd& fd) { fd.Reset(); }, true},
      {"reset",
       [](support::UniqueFd& fd) {
         linger abort{1, 0};
         setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         fd.Reset();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::UniqueFd client = ConnectTo(ntohs(address.sin_port));
    ASSERT_TRUE(client.valid());
    c.client(client);
    std::this_thread::sleep_for(50ms);  // what the client did has reached this end
    support::UniqueFd taken(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken.valid());
    EXPECT_EQ(ClientGone(taken.get()), c.gone);
  }
}

TEST(GrpcHostStartTest, AnEmptyHostServesEveryAddress) {
  GrpcServerHost host;
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start(":0").ok());
  std::vector<std::string> loopbacks = {"127.0.0.1"};
  support::UniqueFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  if (probe.valid() && bind(probe.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
    loopbacks.push_back("[::1]");
  }
  for (const std::string& loopback : loopbacks) {
    SCOPED_TRACE(loopback);
    auto channel =
        grpc::CreateChannel(loopback + ":" + std::to_string(host.port()), grpc::InsecureChannelCredentials());
    EXPECT_EQ(Echo(channel, "everywhere"), "everywhere");
  }
}

// The listener's thread and the relay's are had at start, or the start fails with code 8 and
// says which; nothing is left running, and a start with threads to be had serves.
TEST(GrpcHostStartTest, AThreadThatCannotBeHadFailsTheStart) {
  const struct {
    int start;  // which thread start of Start's fails, from 1
    const char* said;
  } cases[] = {
      {1, "listen tcp 127.0.0.1:0: no thread left for the relay of the host's connections"},
      {2, "no thread left for the listener of 127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    GrpcServerHost host;
    rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
    support::FailThreadStarts(c.start);
    Status started = host.Start("127.0.0.1:0");
    support::FailThreadStarts(0, 0);
    EXPECT_EQ(started.code(), support::Code::kResourceExhausted);
    EXPECT_EQ(started.message(), c.said);
  }
  GrpcServerHost host;
  rpctest::RegisterEchoServer(host, std::make_shared<fakes::EchoService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  EXPECT_EQ(Echo(OwnConnection(host.port()), "served"), "served");
}

TEST(GrpcHostStartTest, BusyPortIsAnError) {
  GrpcServerHost first;
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  GrpcServerHost second;
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  Status status = second.Start(address);
  EXPECT_EQ(status.message(), "listen tcp " + address + ": bind: Address already in use");
}

}  // namespace
}  // namespace rpc
