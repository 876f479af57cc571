// fake-gateway: a stand-in for the cloud's tunnel gateway, to watch the daemon work by hand.
// It accepts the robot's tunnel, shows what the robot announced, lists the robot's services
// through reflection and pings it now and then, until the robot goes away; then it waits for the
// next tunnel.
//
//   fake-gateway [--port 50100] [--ping-every 10]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/robot_ping.pb.h"
#include "fakes/test_gateway.h"
#include "grpc/reflection/v1/reflection.pb.h"

namespace {

using fakes::GatewayTunnel;

void ListServices(GatewayTunnel& tunnel) {
  int64_t id = tunnel.NextStreamId();
  tunnel.NewStream(id, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo");
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("*");
  tunnel.SendMessage(id, request.SerializeAsString());
  support::Status end;
  std::optional<std::string> bytes = tunnel.ReadMessage(id, &end);
  tunnel.HalfClose(id);
  grpc::reflection::v1::ServerReflectionResponse response;
  if (!bytes || !response.ParseFromString(*bytes)) {
    std::printf("reflection failed: %s\n", end.message().c_str());
    return;
  }
  std::printf("services of the robot:\n");
  for (const auto& service : response.list_services_response().service()) {
    std::printf("  %s\n", service.name().c_str());
  }
  tunnel.ReadMessage(id, &end);  // the call's end
}

bool Ping(GatewayTunnel& tunnel) {
  robot_ping::PingRequest request;
  request.set_data("hello robot");
  robot_ping::PingResponse response;
  auto started = std::chrono::steady_clock::now();
  support::Status status = tunnel.Call("/robot_ping.RobotPingService/Ping", request, &response, 1, std::chrono::seconds(5));
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  if (!status.ok()) {
    std::printf("ping failed: code %d %s\n", static_cast<int>(status.code()), status.message().c_str());
    return false;
  }
  std::printf("ping: \"%s\" in %lld us\n", response.data().c_str(), static_cast<long long>(micros.count()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 50100;
  int ping_every = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ping-every") == 0) ping_every = std::atoi(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fakes::TestGateway gateway;
  gateway.Start(port);
  if (gateway.port() == 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("fake gateway listening on %s\n", gateway.address().c_str());
  std::fflush(stdout);
  while (true) {
    std::shared_ptr<GatewayTunnel> tunnel = gateway.Accept(std::chrono::hours(24));
    if (!tunnel) continue;
    std::printf("robot connected\n");
    for (const auto& [key, values] : tunnel->robot_metadata()) {
      if (key == "hostname" || key == "services") std::printf("  %s: %s\n", key.c_str(), values.front().c_str());
    }
    ListServices(*tunnel);
    while (Ping(*tunnel) && !tunnel->WaitEnded(std::chrono::seconds(ping_every))) {
      std::fflush(stdout);
    }
    std::printf("robot gone\n");
    std::fflush(stdout);
  }
}
