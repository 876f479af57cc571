// FakeRobotOtaServer: the robot's OTA server as tests script it. Install answers a chosen result
// or error, and can be held until the test releases it (or the call is cancelled), recording
// whether its call was cancelled.

#ifndef SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_
#define SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_

#include <chrono>
#include <mutex>
#include <utility>

#include <grpcpp/server_context.h>

#include "cloud/robot_ota_server.grpc.pb.h"
#include "fakes/recorder.h"

namespace fakes {

class FakeRobotOtaServer : public robot_ota_server::RobotOtaServer::Service, public HoldingRecorder {
 public:
  grpc::Status Install(grpc::ServerContext* context, const robot_ota_server::InstallReq*,
                       robot_ota_server::InstallResp* response) override {
    std::unique_lock<std::mutex> lock(mu_);
    started_++;
    changed_.notify_all();
    WaitWhileHeld(lock, context);
    if (context->IsCancelled()) cancelled_ = true;
    finished_++;
    changed_.notify_all();
    if (!error_.ok()) return error_;
    response->set_result(static_cast<robot_ota_server::InstallRetCode>(result_));
    return grpc::Status::OK;
  }

  // What Install answers.
  void SetResult(int result) {
    Locked([&] { result_ = result; });
  }
  void SetError(grpc::Status error) {
    Locked([&] { error_ = std::move(error); });
  }

  // Waits until `count` Install calls have started (or finished); false on timeout.
  bool WaitStarted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return started_ >= count; }, timeout);
  }
  bool WaitFinished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return finished_ >= count; }, timeout);
  }

  // Install calls that have reached the server.
  int started() {
    return Locked([&] { return started_; });
  }

  // Whether an Install call saw its call cancelled since the last look.
  bool TakeCancelled() {
    return Locked([&] { return std::exchange(cancelled_, false); });
  }

 private:
  // Guarded by mu_.
  int result_ = 0;
  grpc::Status error_;
  int started_ = 0;
  int finished_ = 0;
  bool cancelled_ = false;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ROBOT_OTA_SERVER_H_
