// RobotPingService: lets the cloud check that the robot answers through the tunnel.

#ifndef SYSSERVD_DAEMON_SERVICES_PING_H_
#define SYSSERVD_DAEMON_SERVICES_PING_H_

#include "cloud/robot_ping.srv.h"

namespace sysservd {

// Echoes the request's data. Stateless and thread-safe. GetVersion is left to the generated
// default (code 12); the version stamp reaches the cloud through the tunnel metadata.
class RobotPingService : public robot_ping::RobotPingServiceServer {
 public:
  support::Result<robot_ping::PingResponse> Ping(rpc::CallContext& call,
                                                 const robot_ping::PingRequest& request) override;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_PING_H_
