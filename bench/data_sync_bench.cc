// Calls per second of the local data-sync service with 8 clients at once, each on a connection of
// its own calling GetHardwareInfo one call after another. The same implementation (SyncDataServer
// over the stand-in board library) is served two ways in one run:
//
//   - host: by rpc::GrpcServerHost, bounded as the daemon's data-sync server is (64 handler tasks,
//     64 connections);
//   - direct: by gRPC's own synchronous server, with the stock generated service calling the
//     implementation; the baseline.
//
// After the benchmarks a table gives each figure and the ratio host / direct, which is what a
// change to the host moves; absolute figures move with whatever else the machine runs.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "cloud/robot_api_server.grpc.pb.h"
#include "cloud/robot_data_sync.grpc.pb.h"
#include "daemon/services/data_sync.h"
#include "rpc/grpc_host.h"
#include "support/call_costs.h"

namespace {

constexpr int kClients = 8;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
  std::abort();
}

// What a handler run by gRPC's own server gets for response metadata: the data-sync methods set
// none.
class NoResponseMetadata : public rpc::ResponseMetadata {
 public:
  support::Status SetHeader(const rpc::Metadata&) override { return support::Status(); }
  support::Status SendHeader(const rpc::Metadata&) override { return support::Status(); }
  support::Status SetTrailer(const rpc::Metadata&) override { return support::Status(); }
};

// The stock generated service of gRPC's synchronous server, calling the same implementation.
class DirectDataSync : public robot_data_sync::DataSyncService::Service {
 public:
  explicit DirectDataSync(std::shared_ptr<sysservd::SyncDataServer> implementation)
      : implementation_(std::move(implementation)) {}

  grpc::Status GetHardwareInfo(grpc::ServerContext* context, const google::protobuf::Empty* request,
                               robot_data_sync::SyncData* response) override {
    NoResponseMetadata metadata;
    rpc::CallContext call(rpc::Context::WithCancel(rpc::Context::Background()),
                          "robot_data_sync.DataSyncService/GetHardwareInfo", {}, context->peer(), metadata);
    support::Result<robot_data_sync::SyncData> answered = implementation_->GetHardwareInfo(call, *request);
    if (!answered.ok()) {
      return grpc::Status(static_cast<grpc::StatusCode>(answered.status().code()), answered.status().message());
    }
    *response = std::move(answered).value();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<sysservd::SyncDataServer> implementation_;
};

// Both servers, started once.
class Servers {
 public:
  static Servers& Get() {
    static Servers* servers = new Servers();  // lives until exit: gRPC threads may outlive main
    return *servers;
  }

  // The address clients call for `name` ("host" or "direct").
  std::string Address(const std::string& name) const {
    return "127.0.0.1:" + std::to_string(name == "host" ? host_->port() : direct_port_);
  }

 private:
  Servers() {
    // The API server is not called by GetHardwareInfo; nothing listens there.
    auto api = robot_api_server::RobotApiServer::NewStub(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    auto implementation = std::make_shared<sysservd::SyncDataServer>(std::move(api), "/dev/null");

    rpc::HostLimits limits;
    limits.call_tasks = support::Budget::Make("tasks", 64);
    limits.connection_descriptors = support::Budget::Make("descriptors", 64 * support::kServedConnection.descriptors);
    limits.waiting_calls = 256;
    limits.request_within = support::kSyncServerRequestWithin;
    limits.memory_bytes = support::kSyncServerQuota;
    limits.request_bytes = support::kSyncServerRequest;
    limits.connection_calls = {.open = 320, .per_second = 5000, .burst = 320};
    host_ = std::make_unique<rpc::GrpcServerHost>(limits);
    robot_data_sync::RegisterDataSyncServiceServer(*host_, implementation);
    if (support::Status started = host_->Start("127.0.0.1:0"); !started.ok()) Fail(started.message());

    direct_service_ = std::make_unique<DirectDataSync>(implementation);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &direct_port_);
    builder.RegisterService(direct_service_.get());
    direct_ = builder.BuildAndStart();
    if (direct_ == nullptr) Fail("gRPC's own server did not start");
  }

  std::unique_ptr<rpc::GrpcServerHost> host_;
  std::unique_ptr<DirectDataSync> direct_service_;
  std::unique_ptr<grpc::Server> direct_;
  int direct_port_ = 0;
};

// Each client thread: a connection of its own, then GetHardwareInfo one call after another.
void BM_GetHardwareInfo(benchmark::State& state, const std::string& server) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = robot_data_sync::DataSyncService::NewStub(
      grpc::CreateCustomChannel(Servers::Get().Address(server), grpc::InsecureChannelCredentials(), args));
  const google::protobuf::Empty request;
  robot_data_sync::SyncData reply;
  {
    // Waiting for the connection: a first connection attempt of gRPC's client now and then fails
    // at once in this process ("connect: No such file or directory"), with the host as it was
    // before its connections were counted as well; it is tried again after gRPC's back-off.
    grpc::ClientContext warm_up;
    warm_up.set_wait_for_ready(true);
    warm_up.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!stub->GetHardwareInfo(&warm_up, request, &reply).ok()) state.SkipWithError("warm-up call failed");
  }
  for (auto _ : state) {
    grpc::ClientContext context;
    if (!stub->GetHardwareInfo(&context, request, &reply).ok()) state.SkipWithError("call failed");
  }
  // Summed over the client threads and divided by the run's wall time: calls per second in all.
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_GetHardwareInfo, host, std::string("host"))
    ->Threads(kClients)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_GetHardwareInfo, direct, std::string("direct"))
    ->Threads(kClients)->UseRealTime()->MinTime(3.0);

// The console's table, keeping each run's calls per second for the closing table.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto found = run.counters.find("calls_per_s");
      if (found != run.counters.end() && !run.error_occurred) {
        const std::string name = run.benchmark_name();
        figures[name.find("/host") != std::string::npos ? "host" : "direct"] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> figures;  // calls per second, by server
};

}  // namespace

int main(int argc, char** argv) {
  // The stand-in board library reads its identity from this file; GetHardwareInfo logs each reading
  // at info level, which goes to the null device while the clients call.
  char store[] = "/tmp/data-sync-bench-XXXXXX";
  int fd = mkstemp(store);
  if (fd < 0) Fail("no store file");
  const std::string identity =
      "hw_uuid=3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d\nuuid=5f0c6d1e2b7a4c3e9a417d2e8b6f1c90\n"
      "board_type_code=1\nrobot_version_code=10\nrobot_status_code=2\n";
  if (write(fd, identity.data(), identity.size()) != static_cast<ssize_t>(identity.size())) Fail("store file");
  close(fd);
  setenv("VELTRANE_HARDWARE_STORE", store, 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Servers::Get();
  int log = dup(2);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  dup2(log, 2);
  benchmark::Shutdown();
  unlink(store);

  auto host = reporter.figures.find("host");
  auto direct = reporter.figures.find("direct");
  if (host != reporter.figures.end() && direct != reporter.figures.end()) {
    std::printf("\n%-46s %10s %10s %8s\n", "measure", "host", "direct", "ratio");
    std::printf("%-46s %10.0f %10.0f %8.3f\n", "GetHardwareInfo calls per second, 8 clients", host->second,
                direct->second, host->second / direct->second);
    std::printf("ratio = host / direct (gRPC's own synchronous server); higher is better.\n");
    std::printf("ratio data_sync_host_vs_stock %.3f\n", host->second / direct->second);
  }
  return 0;
}
