// fake-gateway: a stand-in for the cloud's tunnel gateway, to watch the daemon work by hand.
// It accepts the robot's tunnel, shows what the robot announced, lists the robot's services
// through reflection and pings it now and then, until the robot goes away; then it waits for the
// next tunnel. With --terminal 1 each ping is followed by a terminal session: it is created,
// attached, given a line, and closed once the line comes back from the terminal.
//
//   fake-gateway [--port 50100] [--ping-every 10] [--terminal 0]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/robot_ping.pb.h"
#include "cloud/robot_pty.pb.h"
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

// A session's round: CreateSession, AttachSession with a line of input until the terminal shows
// it, CloseSession.
bool Terminal(GatewayTunnel& tunnel) {
  constexpr std::chrono::seconds kPatience(5);
  auto started = std::chrono::steady_clock::now();
  auto fail = [](const std::string& what) {
    std::printf("terminal failed: %s\n", what.c_str());
    return false;
  };
  robot_pty::CreateSessionsResponse created;
  support::Status status = tunnel.Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(),
                                       &created, 1, kPatience);
  if (!status.ok()) return fail("CreateSession: " + status.message());
  const int64_t id = tunnel.NextStreamId();
  tunnel.NewStream(id, "/robot_pty.PtyService/AttachSession");
  robot_pty::PtyMsg message;
  message.set_type(robot_pty::PtyMsg::ATTACH);
  *message.mutable_sessionid() = created.sessionid();
  tunnel.SendMessage(id, message.SerializeAsString());
  message.Clear();
  message.set_type(robot_pty::PtyMsg::DATA);
  message.set_data("terminal probe\n");
  tunnel.SendMessage(id, message.SerializeAsString());
  std::string output;
  while (output.find("terminal probe") == std::string::npos) {
    support::Status end;
    std::optional<std::string> bytes = tunnel.ReadMessage(id, &end, kPatience);
    robot_pty::PtyMsg read;
    if (!bytes || !read.ParseFromString(*bytes)) {
      tunnel.Cancel(id);
      return fail("AttachSession ended before the line came back: " + end.message());
    }
    output += read.data();
  }
  robot_pty::CloseSessionRequest close;
  *close.mutable_sessionid() = created.sessionid();
  robot_pty::CloseSessionResponse closed;
  status = tunnel.Call("/robot_pty.PtyService/CloseSession", close, &closed, 1, kPatience);
  if (!status.ok()) return fail("CloseSession: " + status.message());
  support::Status end;
  while (tunnel.ReadMessage(id, &end, kPatience)) {
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::printf("terminal: a session's round in %lld us\n", static_cast<long long>(micros.count()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 50100;
  int ping_every = 10;
  bool terminal = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ping-every") == 0) ping_every = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--terminal") == 0) terminal = std::atoi(argv[i + 1]) != 0;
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
    while (Ping(*tunnel)) {
      if (terminal) Terminal(*tunnel);
      std::fflush(stdout);
      if (tunnel->WaitEnded(std::chrono::seconds(ping_every))) break;
    }
    std::printf("robot gone\n");
    std::fflush(stdout);
  }
}
