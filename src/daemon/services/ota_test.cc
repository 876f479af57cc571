#include "daemon/services/ota.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_ota.grpc.pb.h"
#include "fakes/local_peer.h"
#include "fakes/robot_ota_server.h"
#include "fakes/silent_relay.h"
#include "daemon/clients.h"
#include "support/direct_call.h"
#include "rpc/context.h"
#include "rpc/grpc_host.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;

// OperationOTA served on a local gRPC server, handing Install to the fake OTA server.
class RobotOTAServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota =
        robot_ota_server::RobotOtaServer::NewStub(peer_.Channel());
    robot_ota::RegisterRobotOTAServiceServer(host_,
                                             std::make_shared<RobotOTAService>(ota, installs_));
    ASSERT_TRUE(host_.Start("127.0.0.1:0").ok());
    client_ = robot_ota::RobotOTAService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(host_.port()), grpc::InsecureChannelCredentials()));
  }

  // The OTA server goes first: an install a failed test still holds ends, and with it the
  // handler that the host waits for.
  void TearDown() override { peer_.Shutdown(); }

  grpc::Status Call(grpc::ClientContext& context, robot_ota::OperationOTAResp* response) {
    return client_->OperationOTA(&context, robot_ota::OperationOTAReq(), response);
  }

  // OperationOTA called on a service of its own (as another tunnel pass has one) sharing the
  // process's installs, as the tunnel calls it, on a call of `context` (made from calls_, which
  // ends with the test); on a thread of its own.
  // `channel`: the OTA server's channel the service calls, when not a plain one.
  std::shared_future<support::Result<robot_ota::OperationOTAResp>> TriggerDirectly(
      std::shared_ptr<rpc::Context> context, std::shared_ptr<grpc::Channel> channel = nullptr) {
    auto service = std::make_shared<RobotOTAService>(
        robot_ota_server::RobotOtaServer::NewStub(channel != nullptr ? channel : peer_.Channel()), installs_);
    return direct_.emplace_back(std::async(std::launch::async, [service, context] {
      return testing_support::CallDirectly(context, "robot_ota.RobotOTAService/OperationOTA",
                                           [&](rpc::CallContext& call) {
                                             return service->OperationOTA(call, robot_ota::OperationOTAReq());
                                           });
    }));
  }

  // Waits until `count` triggers have joined the install in flight (0: until none is in flight);
  // false after ten seconds.
  bool AwaitJoined(int count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (installs_->joined() == count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<OtaInstalls> installs_ = std::make_shared<OtaInstalls>();
  fakes::FakeRobotOtaServer ota_server_;
  fakes::LocalPeer peer_{&ota_server_};
  rpc::GrpcServerHost host_;
  std::unique_ptr<robot_ota::RobotOTAService::Stub> client_;
  std::shared_ptr<rpc::Context> calls_ = rpc::Context::WithCancel(rpc::Context::Background());
  // Kept until the test has ended its calls, so that no test waits for a trigger it left behind.
  std::vector<std::shared_future<support::Result<robot_ota::OperationOTAResp>>> direct_;
};

TEST_F(RobotOTAServiceTest, AnyResultButSuccessAnswersFail) {
  struct Case {
    int install_result;
    robot_ota_server::InstallRetCode want;
  };
  const Case cases[] = {
      {0, robot_ota_server::SUCCESS},
      {1, robot_ota_server::FAIL},
      {7, robot_ota_server::FAIL},  // a number the schema does not name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_result);
    ota_server_.SetResult(c.install_result);
    grpc::ClientContext context;
    robot_ota::OperationOTAResp response;
    grpc::Status status = Call(context, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.code(), c.want);
  }
}

TEST_F(RobotOTAServiceTest, FailedInstallAnswersItsError) {
  ota_server_.SetError(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "battery too low"));
  grpc::ClientContext context;
  robot_ota::OperationOTAResp response;
  grpc::Status status = Call(context, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "battery too low");
}

TEST_F(RobotOTAServiceTest, UnreachableOtaServerAnswersUnavailable) {
  peer_.Shutdown();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  robot_ota::OperationOTAResp response;
  grpc::Status status = Call(context, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

// The cloud giving up on its call, either way, must not stop an install that has started.
TEST_F(RobotOTAServiceTest, EndingTheCloudCallDoesNotCancelInstall) {
  enum class End { kCancel, kDeadline };
  struct Case {
    const char* name;
    End end;
    grpc::StatusCode cloud_sees;
  };
  const Case cases[] = {
      {"cancelled", End::kCancel, grpc::StatusCode::CANCELLED},
      {"deadline", End::kDeadline, grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls++;
    ota_server_.Hold();
    grpc::ClientContext context;
    if (c.end == End::kDeadline) context.set_deadline(std::chrono::system_clock::now() + 300ms);
    grpc::Status status;
    std::thread cloud([&] {
      robot_ota::OperationOTAResp response;
      status = Call(context, &response);
    });
    bool started = ota_server_.WaitStarted(calls);
    if (c.end == End::kCancel) context.TryCancel();
    cloud.join();
    ASSERT_TRUE(started);
    if (c.end == End::kDeadline && status.error_code() == grpc::StatusCode::UNKNOWN) {
      // The deadline ends the handler too, and its answer may reach the client first.
      EXPECT_EQ(status.error_message(), "context deadline exceeded");
    } else {
      EXPECT_EQ(status.error_code(), c.cloud_sees) << status.error_message();
    }

    // Give a cancellation time to reach the OTA server, then let the install finish.
    std::this_thread::sleep_for(300ms);
    ota_server_.Release();
    ASSERT_TRUE(ota_server_.WaitFinished(calls));
    EXPECT_FALSE(ota_server_.TakeCancelled());
    // Out of flight, so that the next case starts an install of its own.
    ASSERT_TRUE(AwaitJoined(0));
  }
}

// However many triggers come while an install runs, in this tunnel or another, the OTA server is
// asked once, and each of them answers that install's result. The next trigger asks again.
TEST_F(RobotOTAServiceTest, TriggersDuringAnInstallShareIt) {
  ota_server_.Hold();
  ota_server_.SetResult(robot_ota_server::FAIL);
  constexpr int kThroughTheHost = 4;
  std::vector<robot_ota::OperationOTAResp> responses(kThroughTheHost);  // outlives the calls
  std::vector<std::future<grpc::Status>> cloud;
  for (int i = 0; i < kThroughTheHost; ++i) {
    cloud.push_back(std::async(std::launch::async, [&, i] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 60s);  // only against hanging
      return Call(context, &responses[i]);
    }));
  }
  auto other_pass = TriggerDirectly(rpc::Context::WithCancel(calls_));
  const bool joined = AwaitJoined(kThroughTheHost + 1);
  ota_server_.Release();
  EXPECT_TRUE(joined) << installs_->joined() << " joined";

  for (int i = 0; i < kThroughTheHost; ++i) {
    grpc::Status status = cloud[i].get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(responses[i].code(), robot_ota_server::FAIL);
  }
  const support::Result<robot_ota::OperationOTAResp>& direct = other_pass.get();
  ASSERT_TRUE(direct.ok()) << direct.status().message();
  EXPECT_EQ(direct->code(), robot_ota_server::FAIL);
  EXPECT_EQ(ota_server_.started(), 1);
  EXPECT_EQ(installs_->joined(), 0);

  ota_server_.SetResult(robot_ota_server::SUCCESS);
  grpc::ClientContext context;
  robot_ota::OperationOTAResp response;
  grpc::Status status = Call(context, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), robot_ota_server::SUCCESS);
  EXPECT_EQ(ota_server_.started(), 2);
}

// A trigger's handler returns when its call ends, whichever way, while the install it joined goes
// on: an OTA server that never answers holds no handler past its call.
TEST_F(RobotOTAServiceTest, ATriggerEndsWithItsCallWhileTheInstallGoesOn) {
  ota_server_.Hold();
  ota_server_.SetResult(robot_ota_server::SUCCESS);
  // The trigger that starts the install waits for its result.
  auto first = TriggerDirectly(rpc::Context::WithCancel(calls_));
  ASSERT_TRUE(ota_server_.WaitStarted(1));

  enum class End { kCancel, kDeadline, kTunnel };
  struct Case {
    const char* name;
    End end;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", End::kCancel, "context canceled"},
      {"past its deadline", End::kDeadline, "context deadline exceeded"},
      {"its tunnel ended", End::kTunnel, "context canceled"},
  };
  int joined = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = rpc::Context::WithCancel(calls_);
    auto context = c.end == End::kDeadline ? rpc::Context::WithTimeout(tunnel, 100ms)
                                           : rpc::Context::WithCancel(tunnel);
    auto trigger = TriggerDirectly(context);
    EXPECT_TRUE(AwaitJoined(++joined));
    if (c.end == End::kCancel) context->Cancel();
    if (c.end == End::kTunnel) tunnel->Cancel();
    if (trigger.wait_for(10s) != std::future_status::ready) {
      ota_server_.Release();  // lets the handler go, so that the test can end
      FAIL() << "the handler outlived its call";
    }
    EXPECT_EQ(trigger.get().status().message(), c.error);
  }

  // The install was neither cancelled nor asked for again, and its result reaches the trigger
  // that waited for it.
  EXPECT_EQ(ota_server_.started(), 1);
  ota_server_.Release();
  const support::Result<robot_ota::OperationOTAResp>& result = first.get();
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->code(), robot_ota_server::SUCCESS);
  EXPECT_FALSE(ota_server_.TakeCancelled());
}

// With the bound on an install made short: an install older than it no longer holds triggers back,
// and the next trigger starts one of its own, up to three unanswered at once; a trigger beyond them
// is refused at once. None of them is cancelled: once the OTA server answers, each trigger has its
// install's result, and the next trigger starts a new install.
class ShortInstallBoundTest : public RobotOTAServiceTest {
 protected:
  static constexpr auto kLongest = 100ms;
  ShortInstallBoundTest() {
    installs_ = std::make_shared<OtaInstalls>(OtaInstalls::Limits{.longest = kLongest, .unanswered = 3});
  }
};

TEST_F(ShortInstallBoundTest, AnInstallUnansweredTooLongHoldsNoLaterTrigger) {
  ota_server_.Hold();
  ota_server_.SetResult(robot_ota_server::SUCCESS);
  std::vector<std::shared_future<support::Result<robot_ota::OperationOTAResp>>> held;
  for (int install = 1; install <= 3; ++install) {
    SCOPED_TRACE(install);
    held.push_back(TriggerDirectly(rpc::Context::WithCancel(calls_)));
    ASSERT_TRUE(ota_server_.WaitStarted(install)) << ota_server_.started() << " installs started";
    std::this_thread::sleep_for(kLongest + 50ms);
  }
  auto refused = TriggerDirectly(rpc::Context::WithCancel(calls_));
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready) << "a fourth trigger waits";
  const support::Status& error = refused.get().status();
  EXPECT_EQ(error.code(), support::Code::kResourceExhausted);
  EXPECT_TRUE(error.message().starts_with("the OTA server has left 3 installs unanswered, the oldest for ") &&
              error.message().ends_with(" s: no other install is asked for until one of them ends"))
      << error.message();
  EXPECT_EQ(ota_server_.started(), 3);

  ota_server_.Release();
  for (auto& trigger : held) {
    const support::Result<robot_ota::OperationOTAResp>& result = trigger.get();
    ASSERT_TRUE(result.ok()) << result.status().message();
    EXPECT_EQ(result->code(), robot_ota_server::SUCCESS);
  }
  EXPECT_FALSE(ota_server_.TakeCancelled());
  ASSERT_TRUE(AwaitJoined(0));
  grpc::ClientContext context;
  robot_ota::OperationOTAResp response;
  grpc::Status status = Call(context, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), robot_ota_server::SUCCESS);
  EXPECT_EQ(ota_server_.started(), 4);
}

// The OTA server's channel as the daemon makes it, with the keepalive shortened: pings a second
// apart, a second to answer each.
std::shared_ptr<grpc::Channel> OtaChannel(const std::string& address) {
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                   OtaChannelArguments({.time = 1s, .timeout = 1s}));
}

// An install on a connection that goes silent once the install has reached the OTA server (a
// relay that stops passing bytes on at the first ping after the request, as a path that drops
// every packet, or an OTA server stopped, would) fails by the keepalive.
TEST_F(RobotOTAServiceTest, AnInstallOnAConnectionThatWentSilentFails) {
  ota_server_.Hold();
  fakes::SilentRelay relay(std::stoi(peer_.address().substr(peer_.address().rfind(':') + 1)),
                           /*silent_at_idle_ping=*/1);
  auto trigger = TriggerDirectly(rpc::Context::WithCancel(calls_), OtaChannel(relay.address()));
  ASSERT_TRUE(ota_server_.WaitStarted(1));
  ASSERT_EQ(trigger.wait_for(15s), std::future_status::ready) << "the install outlived its silent connection";
  EXPECT_EQ(trigger.get().status().code(), support::Code::kUnavailable) << trigger.get().status().message();
}

// An OTA server on gRPC's defaults, which closes a connection that pings it more than twice with
// nothing sent either way in between, holds an install for six pings' time: the install is
// answered, not cut off by the keepalive.
TEST_F(RobotOTAServiceTest, AnInstallTheServerHoldsQuietlyOutlivesTheKeepalive) {
  ota_server_.Hold();
  ota_server_.SetResult(robot_ota_server::SUCCESS);
  auto trigger = TriggerDirectly(rpc::Context::WithCancel(calls_), OtaChannel(peer_.address()));
  ASSERT_TRUE(ota_server_.WaitStarted(1));
  std::this_thread::sleep_for(6s);
  ota_server_.Release();
  const support::Result<robot_ota::OperationOTAResp>& result = trigger.get();
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->code(), robot_ota_server::SUCCESS);
}

}  // namespace
}  // namespace sysservd
