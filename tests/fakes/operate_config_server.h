// OperateConfigServer: a fake of the cloud's configuration server for the configuration sync. It
// answers GetConfigsByRobotId with a scripted reply or error, or holds calls until released, and
// records what it was asked. Run it on a LocalPeer.

#ifndef SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_
#define SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cloud/operate_config_file.grpc.pb.h"
#include "fakes/recorder.h"

namespace fakes {

class OperateConfigServer : public manage_task_map::OperateConfigServer::Service,
                            public HoldingRecorder {
 public:
  ~OperateConfigServer() override { Release(); }

  grpc::Status GetConfigsByRobotId(grpc::ServerContext* context,
                                   const manage_task_map::GetConfigsByRobotIdReq* request,
                                   manage_task_map::GetConfigsByRobotIdResp* response) override {
    std::unique_lock<std::mutex> lock(mu_);
    robot_ids_.push_back(request->robotid().uuid());
    if (held()) {
      held_calls_++;
      changed_.notify_all();
      WaitWhileHeld(lock, context);
      held_calls_--;
      if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    if (!error_.ok()) return error_;
    *response = reply_;
    return grpc::Status::OK;
  }

  // The answer to every later call.
  void Answer(manage_task_map::GetConfigsByRobotIdResp reply) {
    Locked([&] {
      reply_ = std::move(reply);
      error_ = grpc::Status::OK;
    });
  }
  void Fail(grpc::Status error) {
    Locked([&] { error_ = std::move(error); });
  }

  // Waits until `count` calls are being held (see Hold).
  bool WaitForHeld(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return held_calls_ >= count; }, timeout);
  }

  // The RobotId bytes of every call so far, in order.
  std::vector<std::string> robot_ids() {
    return Locked([&] { return robot_ids_; });
  }

 private:
  // Guarded by mu_.
  manage_task_map::GetConfigsByRobotIdResp reply_;
  grpc::Status error_;
  int held_calls_ = 0;
  std::vector<std::string> robot_ids_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_
