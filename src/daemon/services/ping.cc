#include "daemon/services/ping.h"

namespace sysservd {

support::Result<robot_ping::PingResponse> RobotPingService::Ping(
    rpc::CallContext& call, const robot_ping::PingRequest& request) {
  robot_ping::PingResponse response;
  response.set_data(request.data());
  return response;
}

}  // namespace sysservd
