// OperateConfigServer: a fake of the cloud's configuration server for the configuration sync. It
// answers GetConfigsByRobotId with a scripted reply or error, or holds calls until released, and
// records what it was asked. Run it on a LocalPeer.

#ifndef SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_
#define SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cloud/operate_config_file.grpc.pb.h"

namespace fakes {

class OperateConfigServer : public manage_task_map::OperateConfigServer::Service {
 public:
  ~OperateConfigServer() override { Release(); }

  grpc::Status GetConfigsByRobotId(grpc::ServerContext* context,
                                   const manage_task_map::GetConfigsByRobotIdReq* request,
                                   manage_task_map::GetConfigsByRobotIdResp* response) override {
    std::unique_lock<std::mutex> lock(mu_);
    robot_ids_.push_back(request->robotid().uuid());
    if (hold_) {
      held_++;
      changed_.notify_all();
      while (hold_ && !context->IsCancelled()) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
      }
      held_--;
      if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    if (!error_.ok()) return error_;
    *response = reply_;
    return grpc::Status::OK;
  }

  // The answer to every later call.
  void Answer(manage_task_map::GetConfigsByRobotIdResp reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
    error_ = grpc::Status::OK;
  }
  void Fail(grpc::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
  }

  // Later calls wait until Release (or until their caller gives up).
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits until `count` calls are being held.
  bool WaitForHeld(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
  }

  // The RobotId bytes of every call so far, in order.
  std::vector<std::string> robot_ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return robot_ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  manage_task_map::GetConfigsByRobotIdResp reply_;
  grpc::Status error_;
  bool hold_ = false;
  int held_ = 0;
  std::vector<std::string> robot_ids_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_OPERATE_CONFIG_SERVER_H_
