#include "daemon/services/ota.h"

#include <utility>

#include "rpc/client.h"
#include "rpc/context.h"

namespace sysservd {

RobotOTAService::RobotOTAService(
    std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota)
    : ota_(std::move(ota)) {}

support::Result<robot_ota::OperationOTAResp> RobotOTAService::OperationOTA(
    rpc::CallContext& call, const robot_ota::OperationOTAReq& request) {
  // Deliberately not the caller's context: the install must survive the cloud's call.
  std::shared_ptr<rpc::Context> install_context =
      rpc::Context::WithCancel(rpc::Context::Background());
  robot_ota_server::InstallResp installed;
  support::Status status;
  {
    rpc::ClientCall install_call(install_context);
    status = rpc::FromGrpc(
        ota_->Install(install_call.get(), robot_ota_server::InstallReq(), &installed));
  }
  install_context->Cancel();
  if (!status.ok()) return status;

  robot_ota::OperationOTAResp response;
  response.set_code(installed.result() == robot_ota_server::SUCCESS ? robot_ota_server::SUCCESS
                                                                    : robot_ota_server::FAIL);
  return response;
}

}  // namespace sysservd
