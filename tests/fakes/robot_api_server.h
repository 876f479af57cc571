// FakeRobotApiServer: the cloud's robot API server as tests script it. Only GetBoardInfo is
// answered (the others keep the stock code 12), after a delay if one is set; it records each
// request.

#ifndef SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
#define SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"
#include "fakes/recorder.h"

namespace fakes {

class FakeRobotApiServer : public robot_api_server::RobotApiServer::Service, public Recorder {
 public:
  grpc::Status GetBoardInfo(grpc::ServerContext*, const robot_api_server::GetBoardInfoReq* request,
                            robot_api_server::GetBoardInfoResp* response) override {
    std::this_thread::sleep_for(Locked([&] { return delay_; }));
    return Locked([&]() -> grpc::Status {
      requests_.push_back(*request);
      if (!error_.ok()) return error_;
      *response = reply_;
      return grpc::Status::OK;
    });
  }

  void SetReply(robot_api_server::GetBoardInfoResp reply) {
    Locked([&] { reply_ = std::move(reply); });
  }
  void SetError(grpc::Status error) {
    Locked([&] { error_ = std::move(error); });
  }
  // Each answer from now on comes `delay` after its request.
  void SetDelay(std::chrono::milliseconds delay) {
    Locked([&] { delay_ = delay; });
  }

  std::vector<robot_api_server::GetBoardInfoReq> requests() {
    return Locked([&] { return requests_; });
  }

 private:
  // Guarded by mu_.
  robot_api_server::GetBoardInfoResp reply_;
  grpc::Status error_;
  std::chrono::milliseconds delay_{0};
  std::vector<robot_api_server::GetBoardInfoReq> requests_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
