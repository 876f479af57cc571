#include "daemon/services/ping.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "cloud/robot_ping.grpc.pb.h"
#include "rpc/grpc_host.h"

namespace sysservd {
namespace {

std::string RandomBytes(size_t size) {
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(RobotPingServiceTest, AnswersTheRequestDataByteForByte) {
  rpc::GrpcServerHost host;
  robot_ping::RegisterRobotPingServiceServer(host, std::make_shared<RobotPingService>());
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto client = robot_ping::RobotPingService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(host.port()), grpc::InsecureChannelCredentials()));

  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"binary with zero bytes", std::string("a\0\xff\x80z", 5)},
      {"one MiB", RandomBytes(1 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    robot_ping::PingRequest request;
    request.set_data(c.data);
    robot_ping::PingResponse response;
    grpc::ClientContext context;
    grpc::Status status = client->Ping(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.data().size(), c.data.size());
    EXPECT_TRUE(response.data() == c.data);
  }
}

}  // namespace
}  // namespace sysservd
