#include "daemon/services/arm_relay.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/relay_peers.h"
#include "rpc/grpc_host.h"
#include "support/call_costs.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using arm_control::ArmControlReq;
using arm_control::ArmControlResp;
using CloudStream = grpc::ClientReaderWriter<ArmControlReq, ArmControlResp>;

ArmControlReq Request(int64_t ack) {
  ArmControlReq request;
  request.set_ack(ack);
  request.add_actions(0.5f);
  return request;
}

// Request(ack) made `bytes` bytes long as sent (at least its own 8), with a robot id as padding.
ArmControlReq RequestOf(size_t bytes, int64_t ack) {
  ArmControlReq request = Request(ack);
  request.set_robot_id(std::string(bytes, 'r'));
  while (request.ByteSizeLong() > bytes) request.mutable_robot_id()->pop_back();
  return request;
}

// The cloud calls the relay through a real gRPC server; the relay calls a fake arm server.
class ArmRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  }

  // Serves the relay towards the arm server at `arm_address`.
  void Serve(const std::string& arm_address) {
    auto arm = arm_control::ArmControlServer::NewStub(
        grpc::CreateChannel(arm_address, grpc::InsecureChannelCredentials()));
    arm_control::RegisterArmControlProxyServerServer(
        *host_, std::make_shared<ArmControlProxyServer>(std::move(arm), tasks_));
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    cloud_ = arm_control::ArmControlProxyServer::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(host_->port()), grpc::InsecureChannelCredentials()));
  }

  std::unique_ptr<CloudStream> Open(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + 20s);
    return cloud_->ArmControl(context);
  }

  testing_support::LogCapture log_;
  fakes::FakeArmServer arm_server_;
  fakes::LocalPeer arm_peer_{&arm_server_};
  std::shared_ptr<support::Budget> tasks_ = support::UnlimitedBudgets().tasks;
  std::shared_ptr<rpc::GrpcServerHost> host_ = std::make_shared<rpc::GrpcServerHost>();
  std::unique_ptr<arm_control::ArmControlProxyServer::Stub> cloud_;
};

TEST_F(ArmRelayTest, RelaysBothWaysInOrderAndEndsWithEofOnHalfClose) {
  arm_server_.burst = 3;
  Serve(arm_peer_.address());
  grpc::ClientContext context;
  auto cloud = Open(&context);
  constexpr int kRequests = 200;
  std::thread writer([&] {
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(cloud->Write(Request(i)));
  });
  std::vector<int64_t> received;
  ArmControlResp response;
  while (received.size() < 3 + kRequests && cloud->Read(&response)) received.push_back(response.ack());
  writer.join();

  std::vector<int64_t> expected = {-1, -2, -3};
  for (int i = 0; i < kRequests; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
  EXPECT_EQ(arm_server_.Locked([&] { return arm_server_.acks; }),
            std::vector<int64_t>(expected.begin() + 3, expected.end()));

  cloud->WritesDone();
  EXPECT_FALSE(cloud->Read(&response));
  grpc::Status status = cloud->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "EOF");
  // The half-close cancels the relay, and with it the arm stream.
  EXPECT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == 1; }));
  EXPECT_TRUE(arm_server_.Locked([&] { return arm_server_.ended_cancelled; }));

  EXPECT_EQ(log_.Count("recv req "), kRequests + 1);
  EXPECT_EQ(log_.Count("recv req actions: 0.5 ack: 7 (8 bytes),err  "), 1);
  EXPECT_EQ(log_.Count("recv req ,err EOF "), 1);
  EXPECT_TRUE(log_.WaitFor("ctx done,reqChan close"));
  EXPECT_TRUE(log_.WaitFor("ctx done,respChan close"));
}

TEST_F(ArmRelayTest, HalfCloseEndsTheCallAtOnceWhateverTheArmServerDoes) {
  arm_server_.never_read = true;
  Serve(arm_peer_.address());
  grpc::ClientContext context;
  auto cloud = Open(&context);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cloud->Write(Request(i)));
  auto start = std::chrono::steady_clock::now();
  cloud->WritesDone();
  grpc::Status status = cloud->Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(status.error_message(), "EOF");
  EXPECT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == 1; }));
  EXPECT_TRUE(arm_server_.Locked([&] { return arm_server_.ended_cancelled; }));
}

TEST_F(ArmRelayTest, ArmServerDownEndsTheCallAtOnceWithoutLogging) {
  // Port 0, where nothing listens ever. A port only found free may be taken before the relay dials
  // it, by the relay's own host or another process's server: then the arm stream opened (2 times in
  // 113 runs beside other test programs).
  Serve("127.0.0.1:0");
  grpc::ClientContext context;
  auto cloud = Open(&context);
  auto start = std::chrono::steady_clock::now();
  ArmControlResp response;
  // The cloud neither writes nor half-closes: the relay ends the call by itself.
  EXPECT_FALSE(cloud->Read(&response));
  grpc::Status status = cloud->Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(log_.Count("recv req"), 0);
  EXPECT_EQ(log_.Count("ctx done"), 0);
}

TEST_F(ArmRelayTest, ArmServerClosingItsStreamStopsForwardingButKeepsReceiving) {
  arm_server_.close_after = 2;
  Serve(arm_peer_.address());
  grpc::ClientContext context;
  auto cloud = Open(&context);
  ASSERT_TRUE(cloud->Write(Request(1)));
  ArmControlResp response;
  ASSERT_TRUE(cloud->Read(&response));
  EXPECT_EQ(response.ack(), 1);
  ASSERT_TRUE(cloud->Write(Request(2)));
  ASSERT_TRUE(log_.WaitFor("recv rsp ,err EOF "));
  ASSERT_TRUE(log_.WaitFor("ctx done,respChan close"));
  ASSERT_TRUE(log_.WaitFor("ctx done,reqChan close"));

  // Later requests are still received and logged, but go nowhere.
  ASSERT_TRUE(cloud->Write(Request(3)));
  ASSERT_TRUE(cloud->Write(Request(4)));
  EXPECT_TRUE(log_.WaitFor("recv req actions: 0.5 ack: 4 (8 bytes),err  "));
  EXPECT_EQ(arm_server_.Locked([&] { return arm_server_.acks; }), (std::vector<int64_t>{1, 2}));

  cloud->WritesDone();
  EXPECT_FALSE(cloud->Read(&response));  // no response after the arm server closed
  EXPECT_EQ(cloud->Finish().error_message(), "EOF");
}

// The arm server sends its responses and ends its stream while requests are still on their way
// to it: the send that finds the stream over must not cut short the responses before its end. Which
// of them would be lost depends on timing, hence the rounds.
TEST_F(ArmRelayTest, EveryResponseBeforeTheArmServerEndedReachesTheCloud) {
  constexpr int kSent = 10;  // unsolicited responses, then as many answers
  arm_server_.burst = kSent;
  arm_server_.close_after = kSent + 1;
  Serve(arm_peer_.address());
  std::vector<int64_t> expected;
  for (int i = 1; i <= kSent; ++i) expected.push_back(-i);
  for (int i = 0; i < kSent; ++i) expected.push_back(i);

  for (int round = 1; round <= 20 && !HasFailure(); ++round) {
    grpc::ClientContext context;
    auto cloud = Open(&context);
    for (int i = 0; i < 5 * kSent; ++i) ASSERT_TRUE(cloud->Write(Request(i)));
    // The pump stops at the end of the arm stream, not before.
    ASSERT_TRUE(log_.WaitFor("ctx done,respChan close", round));
    EXPECT_EQ(log_.Count("recv rsp ,err EOF "), round);
    // Only now half-close: that cancels the relay, and with it whatever the pump has not relayed.
    cloud->WritesDone();
    std::vector<int64_t> received;
    ArmControlResp response;
    while (cloud->Read(&response)) received.push_back(response.ack());
    EXPECT_EQ(received, expected) << "round " << round;
    EXPECT_EQ(cloud->Finish().error_message(), "EOF");
  }
}

// Nothing drains the queue once the arm server has closed its stream: it takes what fits, and the
// next request ends the call although the cloud never half-closes. Small requests fill it by their
// count, large ones by the memory they hold.
TEST_F(ArmRelayTest, FullQueueAfterTheArmServerClosedEndsTheCall) {
  arm_server_.close_after = 1;
  Serve(arm_peer_.address());
  struct Case {
    const char* name;
    size_t bytes;  // of each request, as sent
  };
  for (const Case& c : {Case{"requests of 8 bytes", 8}, Case{"requests of the largest size", support::kArmControlRequest}}) {
    SCOPED_TRACE(c.name);
    const ArmControlReq request = RequestOf(c.bytes, 1);
    ASSERT_EQ(request.ByteSizeLong(), c.bytes);
    // What a request holds in the relay, which parses it from the bytes sent.
    ArmControlReq parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
    const size_t fit = std::min(ArmControlProxyServer::kQueueCapacity,
                                support::kArmRelayQueueBytes / parsed.SpaceUsedLong());
    const int logged_before = log_.Count("recv req actions: 0.5");
    const int closed_before = log_.Count("ctx done,reqChan close");

    grpc::ClientContext context;
    auto cloud = Open(&context);
    ASSERT_TRUE(cloud->Write(request));
    ASSERT_TRUE(log_.WaitFor("ctx done,reqChan close", closed_before + 1));
    size_t written = 0;
    while (written < 2 * ArmControlProxyServer::kQueueCapacity && cloud->Write(request)) written++;
    grpc::Status status = cloud->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED) << status.error_message();
    // The one forwarded, those queued, and the one that found no room.
    EXPECT_EQ(log_.Count("recv req actions: 0.5") - logged_before, static_cast<int>(fit) + 2);
  }
}

// A request up to the largest the relay passes on reaches the arm server; its log line says its
// size and shows at most kLoggedRequestText of its text. A larger one ends its call with code 8,
// said once.
TEST_F(ArmRelayTest, ARequestPastTheLargestEndsItsCall) {
  Serve(arm_peer_.address());
  for (size_t bytes : {support::kArmControlRequest + 1, size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    grpc::ClientContext context;
    auto cloud = Open(&context);
    ASSERT_TRUE(cloud->Write(RequestOf(support::kArmControlRequest, 1)));
    ArmControlResp response;
    ASSERT_TRUE(cloud->Read(&response));
    EXPECT_EQ(response.ack(), 1);
    cloud->Write(RequestOf(bytes, 2));  // fails if the call has ended already
    grpc::Status status = cloud->Finish();
    const std::string refusal = "arm-control request of " + std::to_string(bytes) + " bytes, more than the " +
                                std::to_string(support::kArmControlRequest) + " the relay passes on";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_EQ(status.error_message(), refusal);
    EXPECT_EQ(log_.Count("recv req err " + refusal), 1);
  }
  EXPECT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == 2; }));
  EXPECT_EQ(arm_server_.Locked([&] { return arm_server_.acks; }), (std::vector<int64_t>{1, 1}));

  // Both requests passed on were logged with their size, their text cut within the robot id.
  EXPECT_EQ(log_.Count("recv req actions: 0.5 robot_id: \"rrr"), 2);
  EXPECT_EQ(log_.Count("r... (" + std::to_string(support::kArmControlRequest) + " bytes),err "), 2);
  EXPECT_EQ(log_.Count(std::string(ArmControlProxyServer::kLoggedRequestText, 'r')), 0);
}

TEST_F(ArmRelayTest, CloudCancelCancelsTheArmStream) {
  Serve(arm_peer_.address());
  grpc::ClientContext context;
  auto cloud = Open(&context);
  ASSERT_TRUE(cloud->Write(Request(1)));
  ArmControlResp response;
  ASSERT_TRUE(cloud->Read(&response));
  context.TryCancel();
  EXPECT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == 1; }, 5s));
  EXPECT_TRUE(arm_server_.Locked([&] { return arm_server_.ended_cancelled; }));
  EXPECT_EQ(cloud->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log_.WaitFor("ctx done,respChan close"));
}

// One call that the cloud opens and ends: served (the arm server's greeting comes through) or
// refused with the status it gives.
struct Outcome {
  bool served = false;
  grpc::Status status;
};

// The relay's thread starts fail one at a time, each in a call of its own (the n-th start from the
// call's opening, from the server's handler thread on, until a call takes no failed start): each
// such call fails with code 8 and what was started ends with it, and the next call is served.
TEST_F(ArmRelayTest, AThreadStartThatFailsFailsOnlyItsCall) {
  arm_server_.burst = 1;
  Serve(arm_peer_.address());
  auto call = [&] {
    grpc::ClientContext context;
    auto cloud = Open(&context);
    Outcome outcome;
    ArmControlResp greeting;
    outcome.served = cloud->Read(&greeting);
    if (outcome.served) cloud->WritesDone();
    outcome.status = cloud->Finish();
    return outcome;
  };
  ASSERT_TRUE(call().served);  // what the process starts once is started

  std::vector<std::string> refusals;
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    support::FailThreadStarts(n);
    Outcome outcome = call();
    support::FailThreadStarts(0, 0);
    if (outcome.served) break;
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << outcome.status.error_message();
    refusals.push_back(outcome.status.error_message());
    // Nothing of the failed call holds on: its threads and its arm stream have ended.
    EXPECT_EQ(tasks_->held(), 0);
    EXPECT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == arm_server_.streams; }));
    EXPECT_TRUE(call().served);
  }
  // The server's handler thread, then the relay's: the arm stream's poller, the forwarder, the pump.
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "no thread left for arm_control.ArmControlProxyServer/ArmControl",
                          "no thread left for an outgoing stream",
                          "no thread left for the arm-control relay",
                          "no thread left for the arm-control relay"}));
}

TEST_F(ArmRelayTest, CallsBeyondTheTaskBudgetAreRefusedUntilEarlierOnesEnd) {
  // Room for two relays besides what they leave to short calls.
  tasks_ = support::Budget::Make("tasks", 2 * support::kArmRelay.tasks + support::kTasksLeftForShortCalls,
                                 support::kTasksLeftForShortCalls);
  arm_server_.burst = 1;
  Serve(arm_peer_.address());
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<CloudStream> stream;
  };
  auto open = [&](Call& call) {
    call.stream = Open(&call.context);
    ArmControlResp greeting;
    return call.stream->Read(&greeting);
  };
  Call first, second, third, fourth;
  ASSERT_TRUE(open(first));
  ASSERT_TRUE(open(second));
  EXPECT_EQ(tasks_->held(), 2 * support::kArmRelay.tasks);
  EXPECT_FALSE(open(third));
  grpc::Status refused = third.stream->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "arm-control relay: no tasks left (6 of 70 held, 64 kept for other work)");

  first.stream->WritesDone();
  EXPECT_EQ(first.stream->Finish().error_message(), "EOF");
  EXPECT_TRUE(open(fourth));
  for (Call* call : {&second, &fourth}) {
    call->stream->WritesDone();
    EXPECT_EQ(call->stream->Finish().error_message(), "EOF");
  }
  EXPECT_EQ(tasks_->held(), 0);
}

}  // namespace
}  // namespace sysservd
