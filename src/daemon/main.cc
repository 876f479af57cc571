// sysservd: the robot's system-services daemon.
//
// Start-up: configuration, outgoing clients, the configuration directory, the scheduled sync, the
// log level, the local data-sync server on a thread of its own; then the tunnel loop on the main
// thread for the rest of the process's life.

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>

#include "daemon/clients.h"
#include "daemon/config.h"
#include "daemon/cron.h"
#include "daemon/pass_loop.h"
#include "daemon/services/config_sync.h"
#include "daemon/services/data_sync.h"
#include "daemon/services/video_relay.h"
#include "daemon/tunnel_pass.h"
#include "rpc/grpc_host.h"
#include "support/budget.h"
#include "support/call_costs.h"
#include "support/log.h"
#include "support/threads.h"

namespace sysservd {
namespace {

namespace log = support::log;
using support::Status;

bool IsLoopback(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Endpoints that leave the robot should use TLS; say so when one does not.
void WarnAboutPlaintext(const Config& config) {
  const EnvsConfig& envs = config.EnvsConfig;
  const std::pair<const char*, const GrpcEndpoint*> cloud[] = {
      {"Tunnel", &envs.Tunnel.Addr},
      {"ApiServer", &envs.ApiServer.Addr},
      {"OrmServer", &envs.OrmServer.Addr},
      {"SessionServer", &envs.SessionServer.Addr},
  };
  for (const auto& [name, endpoint] : cloud) {
    if (!endpoint->IsSecure) {
      log::Warnf("cloud endpoint {} ({}) is plaintext: its traffic is neither encrypted nor authenticated",
                 name, endpoint->Url);
    }
  }
  const std::string& sync = config.RunConfig.SyncServer.SyncInnerAddr;
  if (!IsLoopback(sync)) {
    log::Warnf("SyncServer.SyncInnerAddr {} is reachable from other hosts, and the data-sync service "
               "has no authentication: bind it to a loopback address",
               sync);
  }
}

// One lifetime of the local data-sync server, listening on `address` within `limits`.
Status SyncServer(const std::string& address, const Clients& clients, const rpc::HostLimits& limits) {
  auto host = std::make_shared<rpc::GrpcServerHost>(limits);
  robot_data_sync::RegisterDataSyncServiceServer(*host, std::make_shared<SyncDataServer>(clients.api_server));
  if (Status started = host->Start(address); !started.ok()) {
    log::Errorf("listen error: {}", started);
    return started;
  }
  log::Println("start SyncDataServer");
  host->Wait();
  return Status();
}

[[noreturn]] void Main(int argc, char** argv) {
  // A write to a pipe whose reader has gone (standard error piped into a pager that ended) must
  // fail with EPIPE, which the logger handles, instead of ending the process. Set before any
  // thread starts, so that every thread inherits it.
  signal(SIGPIPE, SIG_IGN);

  ConfigPaths paths;
  paths.main = ParseCommandLine(argc, argv);
  support::Result<Config> loaded = LoadConfig(paths);
  if (!loaded.ok()) log::Fatalf("{}", loaded.status());
  const Config config = std::move(loaded).value();
  const RunConfig& run = config.RunConfig;
  // Nothing would tell why the daemon never connects: the tunnel loop would wait in its dial.
  if (Status usable = CheckTunnelEndpoint(config.EnvsConfig.Tunnel.Addr); !usable.ok()) {
    log::Fatalf("tunnel address error: {}", usable);
  }

  // What the calls of the cloud and of local peers may hold, within the limits the daemon runs
  // under; the rest is the daemon's own.
  const support::ProcessLimits limits = support::RaiseAndReadLimits();
  const support::Budgets budgets = support::BudgetsWithin(limits);
  log::Infof("task limit {}, open-file limit {}: calls may hold {} tasks and {} descriptors, {} tasks of them kept "
             "for short calls; the data-sync server serves {} calls at once",
             limits.tasks, limits.descriptors, budgets.tasks->capacity(), budgets.descriptors->capacity(),
             budgets.tasks->kept_for_short_calls(), budgets.sync_calls->capacity());
  for (const std::string& refused : support::RefusedWithin(limits, budgets)) log::Warnf("{}", refused);

  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  support::Result<Clients> clients = SetupClients(config, budgets);
  if (!clients.ok()) log::Fatalf("setup client error: {}", clients.status());
  WarnAboutPlaintext(config);

  auto config_sync = std::make_shared<ConfigSync>(clients->operate_config, run.ConfigManage.ConfigPath,
                                                  run.ConfigManage.ConfigVersion);
  if (Status checked = config_sync->CheckDirAndCreate(); !checked.ok()) {
    log::Fatalf("config directory error: {}", checked);
  }

  cron::SystemLocalZone().LogAtStart(std::chrono::system_clock::now());
  cron::Scheduler scheduler;
  support::Result<int> job = scheduler.AddFunc(run.ConfigManage.Schedule, [config_sync, root] {
    config_sync->NewCronCompare(root);
  });
  if (!job.ok()) log::Fatalf("Cron addFunc error: {}", job.status());
  if (Status started = scheduler.Start(); !started.ok()) log::Fatalf("Cron start error: {}", started);

  std::string mode = run.Server.RunMode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  log::GetLogger().Config(mode == "debug" ? log::Level::kDebug : log::Level::kInfo, true);

  rpc::HostLimits sync_limits;
  sync_limits.call_tasks = budgets.sync_calls;
  sync_limits.waiting_calls = support::kSyncServerWaitingCalls;
  sync_limits.request_within = support::kSyncServerRequestWithin;
  sync_limits.memory_bytes = support::kSyncServerQuota;
  sync_limits.request_bytes = support::kSyncServerRequest;
  sync_limits.connection_calls = {.open = support::kSyncServerCallsOpenPerConnection,
                                  .per_second = support::kSyncServerCallsPerSecondPerConnection,
                                  .burst = support::kSyncServerCallsOpenPerConnection};
  sync_limits.connection_descriptors = support::Budget::Make(
      "descriptors", support::SyncServerConnections(limits.descriptors) * support::kServedConnection.descriptors);
  auto serve_sync = [address = run.SyncServer.SyncInnerAddr, clients = *clients, sync_limits] {
    PassLoop loop("SyncServer error: ", /*once_per_reason=*/false);
    while (true) loop.Run([&](Reach*) { return SyncServer(address, clients, sync_limits); });
  };
  // A system that has no thread to give at start (other processes of the service have taken its
  // tasks) is asked again until it has one: the daemon has nothing else to do yet, and the tunnel's
  // pass needs threads as well.
  for (bool said = false; !support::RunDetached(serve_sync); said = true) {
    if (!said) log::Errorln("SyncServer error: ", support::NoThreadFor("the data-sync server"));
    std::this_thread::sleep_for(kRetryPause);
  }

  // The process stays in the tunnel loop until it is ended from outside: nothing cancels the root
  // context, so there is no way out of it to clean up after. A pass that fails as the one before
  // it did, with no tunnel in between that carried a call or lived long, is not logged again.
  // Passes whose tunnel did neither, or that opened none, are spaced out as the dial's attempts are.
  TunnelServices services{config, *clients, config_sync, std::make_shared<VideoState>(), budgets};
  PassLoop tunnel_loop("TunnelServer error: ", /*once_per_reason=*/true, kTunnelPacing);
  while (true) {
    tunnel_loop.Run([&](Reach* reach) {
      return TunnelServer(root, config.EnvsConfig.Tunnel.Addr, services, reach);
    });
  }
}

}  // namespace
}  // namespace sysservd

int main(int argc, char** argv) { sysservd::Main(argc, argv); }
