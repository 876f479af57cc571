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
#include "daemon/socket_options.h"
#include "support/budget.h"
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

// The arguments of the OTA server's channel. The pings of `keepalive` while an Install is open,
// so that an install on a connection that has died (a peer gone, or stopped) fails; and the TCP
// keepalive options (socket_options.h). No pings while no call is open, and no more than gRPC's
// two after the last frame the daemon sent (the Install's request): a server on gRPC's defaults
// closes a connection that pings more often than every 5 minutes with nothing sent either way from
// its third such ping on, and with it an install that takes longer than that.
grpc::ChannelArguments OtaChannelArguments(const PingKeepalive& keepalive = {});

// Makes the clients in the order above (the OTA server's on OtaChannelArguments), each channel with
// the memory quota of its peer's kind for the calls `budgets` let be open at once (support::Dial);
// the first failure is returned (after "net.Connect err: %v", which the session manager's client
// does not log).
support::Result<Clients> SetupClients(const Config& config, const support::Budgets& budgets);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_CLIENTS_H_
