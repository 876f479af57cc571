#include "daemon/tunnel_pass.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "daemon/services/arm_relay.h"
#include "daemon/services/ota.h"
#include "daemon/services/ping.h"
#include "daemon/services/pty_session.h"
#include "daemon/socket_options.h"
#include "rpc/reflection.h"
#include "support/connection_failures.h"
#include "support/descriptors.h"
#include "support/endpoint.h"
#include "support/hardware_info.h"
#include "support/log.h"
#include "tunnel/reverse_tunnel_server.h"

namespace sysservd {

namespace log = support::log;
using support::Status;

std::string ServiceVersion(const rpc::ServiceDesc& desc) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(desc.metadata));
  if (file == nullptr) return "";
  std::string_view name = desc.service_name;
  const auto* service = file->FindServiceByName(std::string(name.substr(name.rfind('.') + 1)));
  return service != nullptr ? support::ServiceVersionOf(*service) : "";
}

std::string EncodeVersions(const VersionMap& versions) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, stamp] : versions) object[name] = stamp;
  return object.dump();
}

Status CheckTunnelEndpoint(const GrpcEndpoint& tunnel) {
  if (tunnel.Url.empty()) {
    return Status::Error(
        "Tunnel.Addr.Url is empty: the environment file names no tunnel gateway to dial");
  }
  return Status();
}

namespace {

template <typename Implementation>
void Register(rpc::ServiceRegistrar& registrar, VersionMap& versions, const rpc::ServiceDesc& desc,
              std::shared_ptr<Implementation> implementation) {
  registrar.RegisterService(desc, std::move(implementation));
  versions[std::string(desc.service_name)] = ServiceVersion(desc);
}

}  // namespace

std::shared_ptr<PtySession> RegisterTunnelServices(rpc::ServiceRegistrar& registrar, VersionMap& versions,
                                                   const TunnelServices& services) {
  const RunConfig& run = services.config.RunConfig;
  auto pty = std::make_shared<PtySession>(services.budgets);
  Register(registrar, versions, robot_ping::RobotPingService_ServiceDesc(), std::make_shared<RobotPingService>());
  Register(registrar, versions, robot_pty::PtyService_ServiceDesc(), pty);
  Register(registrar, versions, robot_ota::RobotOTAService_ServiceDesc(),
           std::make_shared<RobotOTAService>(services.clients.ota, services.ota_installs));
  Register(registrar, versions, robot_config_manage::RobotConfigManageService_ServiceDesc(),
           std::make_shared<RobotConfigManage>(services.config_sync));
  Register(registrar, versions, arm_control::ArmControlProxyServer_ServiceDesc(),
           std::make_shared<ArmControlProxyServer>(services.clients.arm_control, services.budgets.tasks));
  Register(registrar, versions, robot_stream_video::StreamVideoService_ServiceDesc(),
           std::make_shared<VideoStreamProxyServer>(services.clients.stream_video, services.clients.session,
                                                    services.video_state, run.VideoServer.HeartTime,
                                                    run.VideoServer.ConfigFile, services.budgets.tasks));
  return pty;
}

grpc::ChannelArguments TunnelChannelArguments(const PingKeepalive& keepalive) {
  // Pinging only after sending, gRPC would stop pinging an idle tunnel after two pings.
  return KeepaliveChannelArguments(keepalive, PingWhen::kAlways);
}

Status AwaitConnected(const std::shared_ptr<grpc::Channel>& channel, const rpc::Context& root,
                      const std::function<void(const std::string& reason)>& failed) {
  // A failing channel stays in TRANSIENT_FAILURE across its retries (measured): no state change
  // marks a new attempt, so the wait wakes on a timer to ask again. Half a second is shorter than
  // the shortest back-off (one second less a fifth of jitter), so the reason of each attempt is
  // asked about before the next attempt can replace it, unless this thread is held up that long.
  constexpr auto kAskEvery = std::chrono::milliseconds(500);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (root.Done()) return root.Err();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (std::optional<std::string> reason = support::ConnectFailure(channel)) failed(*reason);
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kAskEvery);
    state = channel->GetState(/*try_to_connect=*/true);
  }
  return Status();
}

Status TunnelServer(const std::shared_ptr<rpc::Context>& root, const GrpcEndpoint& tunnel,
                    const TunnelServices& services, Reach* reach) {
  if (reach != nullptr) *reach = Reach();
  auto credentials = support::TransportCredentials(tunnel.IsSecure);
  if (!credentials.ok()) return credentials.status();

  // A channel of the pass's own, with a quota of its own: a pass whose gateway filled it leaves the
  // next one nothing of it. No name: the channel has no interceptor, which would cost every frame.
  support::Result<std::shared_ptr<grpc::Channel>> dialled =
      support::Dial(tunnel.Url, *credentials, TunnelChannelArguments(), support::DialledPeer::kTunnelGateway,
                    services.budgets);
  if (!dialled.ok()) return dialled.status();
  const std::shared_ptr<grpc::Channel>& channel = *dialled;
  support::ConnectionFailures failures(fmt::format("Tunnel ({})", tunnel.Url));
  Status connected =
      AwaitConnected(channel, *root, [&failures](const std::string& reason) { failures.Failed(reason); });
  if (!connected.ok()) return connected;
  if (reach != nullptr) reach->dialled = std::chrono::steady_clock::now();
  log::Infoln(tunnel.Url, "Connected");

  tunnel::ReverseTunnelServer::Options options;
  options.tasks = services.budgets.tasks;
  auto server = std::make_shared<tunnel::ReverseTunnelServer>(revtunnel::v1::TunnelService::NewStub(channel),
                                                              options);
  VersionMap versions;
  std::shared_ptr<PtySession> pty = RegisterTunnelServices(*server, versions, services);
  rpc::RegisterReflectionService(server);

  std::string encoded = EncodeVersions(versions);
  support::HardwareInfo hardware;
  support::Result<support::Uuid> board = hardware.GetHwUuid();
  if (!board.ok()) {
    pty->CloseAll();
    return board.status();
  }
  log::Println("Serving");
  Status ended = server->Serve(root, {{"hostname", {board->String()}}, {"services", {encoded}}},
                               reach != nullptr ? &reach->tunnel : nullptr);
  // The sessions of this pass can no longer be reached: end them.
  pty->CloseAll();
  return support::ExplainQuotaRefusal(ended, support::DialledPeer::kTunnelGateway, tunnel.Url, services.budgets);
}

}  // namespace sysservd
