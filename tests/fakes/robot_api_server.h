// FakeRobotApiServer: the cloud's robot API server as tests script it. Only GetBoardInfo is
// answered (the others keep the stock code 12); it records each request.

#ifndef SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
#define SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_

#include <mutex>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"

namespace fakes {

class FakeRobotApiServer : public robot_api_server::RobotApiServer::Service {
 public:
  grpc::Status GetBoardInfo(grpc::ServerContext*, const robot_api_server::GetBoardInfoReq* request,
                            robot_api_server::GetBoardInfoResp* response) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*request);
    if (!error_.ok()) return error_;
    *response = reply_;
    return grpc::Status::OK;
  }

  void SetReply(robot_api_server::GetBoardInfoResp reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }
  void SetError(grpc::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
  }

  std::vector<robot_api_server::GetBoardInfoReq> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  robot_api_server::GetBoardInfoResp reply_;
  grpc::Status error_;
  std::vector<robot_api_server::GetBoardInfoReq> requests_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ROBOT_API_SERVER_H_
