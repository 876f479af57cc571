// The daemon's six outgoing clients, made once at start-up from the configuration and shared,
// read-only, by every service afterwards. Connections are lazy: an unreachable peer shows only as
// the error of the first call to it.

#ifndef SYSSERVD_DAEMON_CLIENTS_H_
#define SYSSERVD_DAEMON_CLIENTS_H_

#include <memory>

#include "cloud/arm_control.grpc.pb.h"
#include "cloud/operate_config_file.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"
#include "cloud/robot_ota_server.grpc.pb.h"
#include "cloud/robot_stream_video.grpc.pb.h"
#include "cloud/session_manage.grpc.pb.h"
#include "daemon/config.h"
#include "support/status.h"

namespace sysservd {

// Stubs may be used by many threads at once.
struct Clients {
  std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota;
  std::shared_ptr<manage_task_map::OperateConfigServer::StubInterface> operate_config;
  std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api_server;
  std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm_control;
  std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> stream_video;
  std::shared_ptr<session_manage::SessionManageService::StubInterface> session;
};

// Makes the clients in the order above; the first failure is returned (after "net.Connect err:
// %v", which the session manager's client does not log).
support::Result<Clients> SetupClients(const Config& config);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_CLIENTS_H_
