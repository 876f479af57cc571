// fake-ota-server: the robot's OTA server as a process of its own, for tests that stop it
// (SIGSTOP) while it holds an install. Install answers SUCCESS after `--hold-ms` milliseconds.
// It says "listening" once it serves, and "install <n> started" as each Install comes.
//
//   fake-ota-server --port 50200 [--hold-ms 2000]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/local_peer.h"
#include "cloud/robot_ota_server.grpc.pb.h"

namespace {

class Service : public robot_ota_server::RobotOtaServer::Service {
 public:
  explicit Service(std::chrono::milliseconds hold) : hold_(hold) {}

  grpc::Status Install(grpc::ServerContext*, const robot_ota_server::InstallReq*,
                       robot_ota_server::InstallResp* response) override {
    std::printf("install %d started\n", ++installs_);
    std::fflush(stdout);
    std::this_thread::sleep_for(hold_);
    response->set_result(robot_ota_server::SUCCESS);
    return grpc::Status::OK;
  }

 private:
  const std::chrono::milliseconds hold_;
  std::atomic<int> installs_{0};
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int hold_ms = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold-ms") == 0) hold_ms = std::atoi(argv[i + 1]);
  }
  Service service{std::chrono::milliseconds(hold_ms)};
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  server->Wait();
}
