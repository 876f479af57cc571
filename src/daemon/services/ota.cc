#include "daemon/services/ota.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include <grpcpp/client_context.h>

#include "rpc/client.h"
#include "rpc/context.h"

namespace sysservd {

struct OtaInstalls::Install {
  // Never cancelled, and without a deadline: the install must survive every trigger's call.
  grpc::ClientContext client;
  robot_ota_server::InstallReq request;
  robot_ota_server::InstallResp response;  // written by gRPC before `status` is set

  std::mutex mu;
  std::condition_variable changed;        // the install has ended, or a waiter's call has
  std::optional<support::Status> status;  // guarded by mu; set once, when the install has ended
};

std::shared_ptr<OtaInstalls::Install> OtaInstalls::Join(
    robot_ota_server::RobotOtaServer::StubInterface& ota) {
  std::shared_ptr<Install> install;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_flight_) {
      joined_++;
      return in_flight_;
    }
    install = in_flight_ = std::make_shared<Install>();
    joined_ = 1;
  }
  auto ended = [installs = shared_from_this(), install](const grpc::Status& status) {
    {
      // Out of flight first: a trigger from now on starts the next install.
      std::lock_guard<std::mutex> lock(installs->mu_);
      installs->in_flight_ = nullptr;
      installs->joined_ = 0;
    }
    std::lock_guard<std::mutex> lock(install->mu);
    install->status = rpc::FromGrpc(status);
    install->changed.notify_all();
  };
  // Started outside the lock: gRPC may run `ended` on this thread before Install returns.
  if (auto* calls = ota.async(); calls != nullptr) {
    calls->Install(&install->client, &install->request, &install->response, std::move(ended));
  } else {
    ended(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       "the OTA server's client has no callback API"));
  }
  return install;
}

int OtaInstalls::joined() const {
  std::lock_guard<std::mutex> lock(mu_);
  return joined_;
}

RobotOTAService::RobotOTAService(
    std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota,
    std::shared_ptr<OtaInstalls> installs)
    : ota_(std::move(ota)), installs_(std::move(installs)) {}

support::Result<robot_ota::OperationOTAResp> RobotOTAService::OperationOTA(
    rpc::CallContext& call, const robot_ota::OperationOTAReq& request) {
  std::shared_ptr<OtaInstalls::Install> install = installs_->Join(*ota_);
  // Registered before the lock is taken, which it takes itself (rpc::AfterDoneScope).
  rpc::AfterDoneScope wake(call.context(), [&install] {
    std::lock_guard<std::mutex> lock(install->mu);
    install->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(install->mu);
  install->changed.wait(lock, [&] { return install->status.has_value() || call.Done(); });
  // The call has ended: so does its handler, while the install goes on for the triggers after it.
  if (!install->status) return call.Err();
  if (!install->status->ok()) return *install->status;

  robot_ota::OperationOTAResp response;
  const bool succeeded = install->response.result() == robot_ota_server::SUCCESS;
  response.set_code(succeeded ? robot_ota_server::SUCCESS : robot_ota_server::FAIL);
  return response;
}

}  // namespace sysservd
