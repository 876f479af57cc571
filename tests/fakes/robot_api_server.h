// FakeRobotApiServer: the cloud's robot API server as tests script it. Only GetBoardInfo is
// answered (the others keep the stock code 12); it records each request.

#ifndef SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
#define SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_

#include <utility>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"
#include "fakes/recorder.h"

namespace fakes {

class FakeRobotApiServer : public robot_api_server::RobotApiServer::Service, public Recorder {
 public:
  grpc::Status GetBoardInfo(grpc::ServerContext*, const robot_api_server::GetBoardInfoReq* request,
                            robot_api_server::GetBoardInfoResp* response) override {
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

  std::vector<robot_api_server::GetBoardInfoReq> requests() {
    return Locked([&] { return requests_; });
  }

 private:
  // Guarded by mu_.
  robot_api_server::GetBoardInfoResp reply_;
  grpc::Status error_;
  std::vector<robot_api_server::GetBoardInfoReq> requests_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
