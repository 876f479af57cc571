// RobotOTAService: lets the cloud start an over-the-air update by handing it to the robot's OTA
// server.

#ifndef SYSSERVD_DAEMON_SERVICES_OTA_H_
#define SYSSERVD_DAEMON_SERVICES_OTA_H_

#include <memory>

#include "cloud/robot_ota.srv.h"
#include "cloud/robot_ota_server.grpc.pb.h"

namespace sysservd {

// Thread-safe; holds only the OTA server's client, which must not be null. GetVersion is left to
// the generated default (code 12).
class RobotOTAService : public robot_ota::RobotOTAServiceServer {
 public:
  explicit RobotOTAService(std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota);

  // Calls Install on a context of its own, so an update that has started is not stopped when the
  // cloud's call is cancelled or times out. Any result but SUCCESS answers FAIL; a failed call
  // answers its error.
  support::Result<robot_ota::OperationOTAResp> OperationOTA(
      rpc::CallContext& call, const robot_ota::OperationOTAReq& request) override;

 private:
  std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota_;  // the robot's OTA server
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_OTA_H_
