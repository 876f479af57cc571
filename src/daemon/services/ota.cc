#include "daemon/services/ota.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "rpc/client.h"
#include "rpc/context.h"

namespace sysservd {

struct OtaInstalls::Install {
  // Never cancelled, and without a deadline: the install must survive every trigger's call.
  grpc::ClientContext client;
  robot_ota_server::InstallReq request;
  robot_ota_server::InstallResp response;  // written by gRPC before `status` is set
  std::chrono::steady_clock::time_point started;
  int joined = 1;  // guarded by the OtaInstalls' mu_

  std::mutex mu;
  std::condition_variable changed;        // the install has ended, or a waiter's call has
  std::optional<support::Status> status;  // guarded by mu; set once, when the install has ended
};

OtaInstalls::OtaInstalls() : OtaInstalls(Limits{}) {}

support::Result<std::shared_ptr<OtaInstalls::Install>> OtaInstalls::Join(
    robot_ota_server::RobotOtaServer::StubInterface& ota) {
  std::shared_ptr<Install> install;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!in_flight_.empty() && now - in_flight_.back()->started < limits_.longest) {
      in_flight_.back()->joined++;
      return in_flight_.back();
    }
    if (in_flight_.size() >= limits_.unanswered) {
      const auto oldest = std::chrono::duration_cast<std::chrono::seconds>(now - in_flight_.front()->started);
      return support::Status(support::Code::kResourceExhausted,
                             fmt::format("the OTA server has left {} installs unanswered, the oldest for {} s: no "
                                         "other install is asked for until one of them ends",
                                         in_flight_.size(), oldest.count()));
    }
    install = std::make_shared<Install>();
    install->started = now;
    in_flight_.push_back(install);
  }
  auto ended = [installs = shared_from_this(), install](const grpc::Status& status) {
    {
      // Out of flight first: a trigger from now on starts the next install.
      std::lock_guard<std::mutex> lock(installs->mu_);
      std::erase(installs->in_flight_, install);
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
  return in_flight_.empty() ? 0 : in_flight_.back()->joined;
}

RobotOTAService::RobotOTAService(
    std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota,
    std::shared_ptr<OtaInstalls> installs)
    : ota_(std::move(ota)), installs_(std::move(installs)) {}

support::Result<robot_ota::OperationOTAResp> RobotOTAService::OperationOTA(
    rpc::CallContext& call, const robot_ota::OperationOTAReq& request) {
  support::Result<std::shared_ptr<OtaInstalls::Install>> joined = installs_->Join(*ota_);
  if (!joined.ok()) return joined.status();
  std::shared_ptr<OtaInstalls::Install> install = std::move(joined).value();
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
