// One pass of the tunnel loop: dial the cloud's tunnel gateway, serve the daemon's services and
// reflection inside the reverse tunnel, announce the robot and its service versions, and return
// when the tunnel ends.

#ifndef SYSSERVD_DAEMON_TUNNEL_PASS_H_
#define SYSSERVD_DAEMON_TUNNEL_PASS_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "daemon/clients.h"
#include "daemon/config.h"
#include "daemon/pass_loop.h"
#include "daemon/services/config_sync.h"
#include "daemon/services/ota.h"
#include "daemon/services/video_relay.h"
#include "daemon/socket_options.h"
#include "rpc/context.h"
#include "rpc/service.h"
#include "support/budget.h"

namespace sysservd {

// What the tunnel's services share across passes. Read-only once made.
struct TunnelServices {
  Config config;
  Clients clients;
  std::shared_ptr<ConfigSync> config_sync;  // serialises requested and scheduled syncs
  std::shared_ptr<VideoState> video_state;  // the process-wide video state
  // What the calls the cloud opens may hold at once, across passes (handlers outlive their pass).
  support::Budgets budgets = support::UnlimitedBudgets();
  // The process's one install at a time at the OTA server, whichever pass's trigger started it.
  std::shared_ptr<OtaInstalls> ota_installs = std::make_shared<OtaInstalls>();
};

// Full service name to version stamp, as announced in the "services" metadata.
using VersionMap = std::map<std::string, std::string>;

// The version stamp of a service, read from its schema ("" when it has none).
std::string ServiceVersion(const rpc::ServiceDesc& desc);

// The "services" metadata value: the map as one JSON object, keys sorted, no blanks.
std::string EncodeVersions(const VersionMap& versions);

// Registers, in order, ping, terminal sessions, OTA, configuration manage, the arm-control relay
// and the video relay on `registrar`, recording each stamp in `versions`. Gives the terminal
// sessions, which the pass closes when it ends.
std::shared_ptr<class PtySession> RegisterTunnelServices(rpc::ServiceRegistrar& registrar,
                                                         VersionMap& versions,
                                                         const TunnelServices& services);

// The arguments of the tunnel's channel: the pings of `keepalive`, sent also while no call is
// open and however long the tunnel has sent nothing else, so that a silent path ends the tunnel
// whenever it falls silent; and the TCP keepalive options (socket_options.h).
grpc::ChannelArguments TunnelChannelArguments(const PingKeepalive& keepalive = {});

// Waits until `channel` is connected (gRPC's back-off paces the attempts), or until `root` ends,
// giving its error. While the channel fails to connect, `failed` is handed gRPC's reason every half
// second, so a reason that lasts for one retry is seen.
support::Status AwaitConnected(const std::shared_ptr<grpc::Channel>& channel, const rpc::Context& root,
                               const std::function<void(const std::string& reason)>& failed);

// Whether `tunnel` names a gateway that a pass can dial. An empty Url names none: gRPC cannot even
// attempt a connection, and a pass would wait for one for ever. Error: "Tunnel.Addr.Url is empty:
// the environment file names no tunnel gateway to dial".
support::Status CheckTunnelEndpoint(const GrpcEndpoint& tunnel);

// One pass; gives the error that ended it. The dial waits (with gRPC's back-off) until the gateway
// answers or `root` ends; while it fails, why is logged once for each new reason, as "Tunnel (<Url>)
// unavailable: <reason>". After the dial the pass returns when the board id cannot be read (nothing
// is served), when the gateway refuses the tunnel or ends it before its headers, when the tunnel
// stalls (tunnel::kStallTimeout), and when a tunnel that was served ends. Before it, it returns
// when the transport's credentials cannot be made. `reach` (optional) is told what became of the
// tunnel.
support::Status TunnelServer(const std::shared_ptr<rpc::Context>& root, const GrpcEndpoint& tunnel,
                             const TunnelServices& services, Reach* reach = nullptr);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_TUNNEL_PASS_H_
