#include "daemon/services/ota.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cloud/robot_ota.grpc.pb.h"
#include "fakes/local_peer.h"
#include "fakes/robot_ota_server.h"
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
    robot_ota::RegisterRobotOTAServiceServer(host_, std::make_shared<RobotOTAService>(ota));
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

  fakes::FakeRobotOtaServer ota_server_;
  fakes::LocalPeer peer_{&ota_server_};
  rpc::GrpcServerHost host_;
  std::unique_ptr<robot_ota::RobotOTAService::Stub> client_;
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
    EXPECT_EQ(status.error_code(), c.cloud_sees);

    // Give a cancellation time to reach the OTA server, then let the install finish.
    std::this_thread::sleep_for(300ms);
    ota_server_.Release();
    ASSERT_TRUE(ota_server_.WaitFinished(calls));
    EXPECT_FALSE(ota_server_.TakeCancelled());
  }
}

}  // namespace
}  // namespace sysservd
