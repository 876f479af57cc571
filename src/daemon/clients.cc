#include "daemon/clients.h"

#include "support/log.h"

namespace sysservd {

namespace log = support::log;
using support::Result;
using support::Status;

namespace {

// A stub of `Service` over a connection to `endpoint`, a peer of kind `peer`, made with `args`,
// whose calls that fail for a transport reason are logged under `name`, the endpoint's name in the
// configuration.
template <typename Service>
Status Connect(const char* name, const GrpcEndpoint& endpoint, support::DialledPeer peer,
               const support::Budgets& budgets, bool log_failure,
               std::shared_ptr<typename Service::StubInterface>& out,
               const grpc::ChannelArguments& args = grpc::ChannelArguments()) {
  auto channel = endpoint.GetGrpcConnection(peer, budgets, name, args);
  if (!channel.ok()) {
    if (log_failure) log::Errorf("net.Connect err: {}", channel.status());
    return channel.status();
  }
  out = Service::NewStub(*channel);
  return Status();
}

}  // namespace

grpc::ChannelArguments OtaChannelArguments(const PingKeepalive& keepalive) {
  return KeepaliveChannelArguments(keepalive, PingWhen::kAfterSending);
}

Result<Clients> SetupClients(const Config& config, const support::Budgets& budgets) {
  using support::DialledPeer;
  const RunConfig& run = config.RunConfig;
  const EnvsConfig& envs = config.EnvsConfig;
  Clients clients;
  Status made = Connect<robot_ota_server::RobotOtaServer>("OtaServer", run.OtaServer.Addr, DialledPeer::kOtaServer,
                                                         budgets, true, clients.ota, OtaChannelArguments());
  if (made.ok()) {
    made = Connect<manage_task_map::OperateConfigServer>("OrmServer", envs.OrmServer.Addr,
                                                         DialledPeer::kConfigServer, budgets, true,
                                                         clients.operate_config);
  }
  if (made.ok()) {
    made = Connect<robot_api_server::RobotApiServer>("ApiServer", envs.ApiServer.Addr, DialledPeer::kApiServer,
                                                     budgets, true, clients.api_server);
  }
  if (made.ok()) {
    made = Connect<arm_control::ArmControlServer>("ArmServer", run.ArmServer.Addr, DialledPeer::kArmServer,
                                                  budgets, true, clients.arm_control);
  }
  if (made.ok()) {
    made = Connect<robot_stream_video::StreamVideoService>("VideoServer", run.VideoServer.Addr,
                                                           DialledPeer::kVideoServer, budgets, true,
                                                           clients.stream_video);
  }
  if (made.ok()) {
    made = Connect<session_manage::SessionManageService>("SessionServer", envs.SessionServer.Addr,
                                                         DialledPeer::kSessionManager, budgets, false,
                                                         clients.session);
  }
  if (!made.ok()) return made;
  return clients;
}

}  // namespace sysservd
