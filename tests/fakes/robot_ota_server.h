// FakeRobotOtaServer: the robot's OTA server as tests script it. Install answers a chosen result
// or error, and can be held until the test releases it (or the call is cancelled), recording
// whether its call was cancelled.

#ifndef SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_
#define SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <grpcpp/server_context.h>

#include "cloud/robot_ota_server.grpc.pb.h"

namespace fakes {

class FakeRobotOtaServer : public robot_ota_server::RobotOtaServer::Service {
 public:
  grpc::Status Install(grpc::ServerContext* context, const robot_ota_server::InstallReq*,
                       robot_ota_server::InstallResp* response) override {
    std::unique_lock<std::mutex> lock(mu_);
    started_++;
    changed_.notify_all();
    // A held call also ends once it is cancelled, by its caller or by the server shutting down
    // (a LocalPeer cancels the calls in flight), so a test that fails before releasing it does
    // not hold up the shutdown. The server context has no wake-up for cancellation; poll it.
    while (held_ && !context->IsCancelled()) {
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (context->IsCancelled()) cancelled_ = true;
    finished_++;
    changed_.notify_all();
    if (!error_.ok()) return error_;
    response->set_result(static_cast<robot_ota_server::InstallRetCode>(result_));
    return grpc::Status::OK;
  }

  // What Install answers.
  void SetResult(int result) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = result;
  }
  void SetError(grpc::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
  }

  // Install calls wait until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

  // Waits until `count` Install calls have started (or finished); false on timeout.
  bool WaitStarted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
  }
  bool WaitFinished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
  }

  // Whether an Install call saw its call cancelled since the last look.
  bool TakeCancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(cancelled_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int result_ = 0;
  grpc::Status error_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
  bool cancelled_ = false;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_
