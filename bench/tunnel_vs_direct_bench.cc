// The echo service of the tests measured over three servers in one run: gRPC's own synchronous
// server with the stock generated service calling the same implementation (the baseline, what a
// user would pick instead), the daemon's GrpcServerHost (both called with the stock client stub),
// and the reverse tunnel (a ReverseTunnelServer serving into the test gateway, which makes the
// calls with frames). The servers run in a robot process of their own (this program started again
// with --robot), so that the CPU time the robot's side spends can be measured apart from the
// callers'. After the benchmarks a table gives each figure as a ratio of gRPC's own server's, and
// the program ends with one line "ratio <name> <value>" per figure that bench/README.md names.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "fakes/echo_service.h"
#include "fakes/test_gateway.h"
#include "rpc/grpc_host.h"
#include "rpctest/echo.grpc.pb.h"
#include "support/endpoint.h"
#include "tunnel/reverse_tunnel_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Status;

constexpr char kUnary[] = "/rpctest.Echo/Unary";
constexpr char kBidi[] = "/rpctest.Echo/Bidi";
constexpr size_t kBulkMessage = 1 << 20;       // one message of the bulk echo
constexpr size_t kBulkTotal = 64 << 20;        // bytes echoed per bulk iteration
constexpr int kConcurrentCalls = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
  std::abort();
}

constexpr char kRobotFlag[] = "--robot=";

// The response metadata of a call served by gRPC's own server, as the handler sets it.
class StockMetadata : public rpc::ResponseMetadata {
 public:
  explicit StockMetadata(grpc::ServerContext* context) : context_(context) {}
  Status SetHeader(const rpc::Metadata& headers) override {
    for (const auto& [key, values] : headers) {
      for (const std::string& value : values) context_->AddInitialMetadata(key, value);
    }
    return Status();
  }
  Status SendHeader(const rpc::Metadata& headers) override { return SetHeader(headers); }
  Status SetTrailer(const rpc::Metadata& trailers) override {
    for (const auto& [key, values] : trailers) {
      for (const std::string& value : values) context_->AddTrailingMetadata(key, value);
    }
    return Status();
  }

 private:
  grpc::ServerContext* context_;
};

// A Bidi call of gRPC's own server as the handler's message stream.
class StockStream : public rpc::ServerStream {
 public:
  StockStream(rpc::CallContext& call, grpc::ServerReaderWriter<rpctest::EchoReply, rpctest::EchoRequest>* stream)
      : call_(call), stream_(stream) {}
  rpc::CallContext& context() override { return call_; }
  Status SendMsg(const google::protobuf::Message& message) override {
    if (!stream_->Write(static_cast<const rpctest::EchoReply&>(message))) return Status::Error("write failed");
    return Status();
  }
  Status RecvMsg(google::protobuf::Message* message) override {
    if (!stream_->Read(static_cast<rpctest::EchoRequest*>(message))) return rpc::EndOfStream();
    return Status();
  }

 private:
  rpc::CallContext& call_;
  grpc::ServerReaderWriter<rpctest::EchoReply, rpctest::EchoRequest>* stream_;
};

grpc::Status ToGrpc(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message());
}

// The stock generated service of gRPC's synchronous server, calling the same implementation.
class StockEcho : public rpctest::Echo::Service {
 public:
  grpc::Status Unary(grpc::ServerContext* context, const rpctest::EchoRequest* request,
                     rpctest::EchoReply* reply) override {
    StockMetadata metadata(context);
    rpc::CallContext call(rpc::Context::WithCancel(rpc::Context::Background()), "rpctest.Echo/Unary", {},
                          context->peer(), metadata);
    support::Result<rpctest::EchoReply> answered = implementation_.Unary(call, *request);
    if (!answered.ok()) return ToGrpc(answered.status());
    *reply = std::move(answered).value();
    return grpc::Status::OK;
  }

  grpc::Status Bidi(grpc::ServerContext* context,
                    grpc::ServerReaderWriter<rpctest::EchoReply, rpctest::EchoRequest>* stream) override {
    StockMetadata metadata(context);
    rpc::CallContext call(rpc::Context::WithCancel(rpc::Context::Background()), "rpctest.Echo/Bidi", {},
                          context->peer(), metadata);
    StockStream messages(call, stream);
    rpctest::Echo_BidiServer typed(messages);
    return ToGrpc(implementation_.Bidi(typed));
  }

 private:
  fakes::EchoService implementation_;
};

// The robot process: the echo service served by the host and by gRPC's own server on 127.0.0.1
// (their ports go to standard output as "ports N M") and through a tunnel to the gateway at
// `gateway`. Runs until its standard input ends, that is until the benchmark process closes it or
// ends.
int RunRobot(const std::string& gateway) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  rpc::GrpcServerHost host;
  host.RegisterService(rpctest::Echo_ServiceDesc(), std::make_shared<fakes::EchoService>());
  if (Status started = host.Start("127.0.0.1:0"); !started.ok()) Fail(started.message());
  StockEcho stock_service;
  int stock_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &stock_port);
  builder.RegisterService(&stock_service);
  std::unique_ptr<grpc::Server> stock = builder.BuildAndStart();
  if (stock == nullptr) Fail("gRPC's own server did not start");
  // The tunnel's channel as the daemon dials it, with its memory quota.
  support::Result<std::shared_ptr<grpc::Channel>> channel =
      support::Dial(gateway, grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
                    support::DialledPeer::kTunnelGateway, support::UnlimitedBudgets());
  if (!channel.ok()) Fail(channel.status().message());
  auto server = std::make_shared<tunnel::ReverseTunnelServer>(revtunnel::v1::TunnelService::NewStub(*channel));
  rpctest::RegisterEchoServer(*server, std::make_shared<fakes::EchoService>());
  auto context = rpc::Context::WithCancel(rpc::Context::Background());
  std::thread([server, context] { server->Serve(context, {}); }).detach();
  std::printf("ports %d %d\n", host.port(), stock_port);
  std::fflush(stdout);
  char ignored[64];
  while (read(0, ignored, sizeof ignored) > 0) {
  }
  _exit(0);
}

// The robot process as the benchmarks see it: started on construction, ended with this program.
class RobotProcess {
 public:
  explicit RobotProcess(const std::string& gateway) {
    int to_robot[2];
    int from_robot[2];
    if (pipe2(to_robot, O_CLOEXEC) != 0 || pipe2(from_robot, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_robot[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_robot[1], 1);
    std::string flag = kRobotFlag + gateway;
    char program[] = "/proc/self/exe";
    char* argv[] = {program, flag.data(), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) Fail("spawning the robot");
    posix_spawn_file_actions_destroy(&actions);
    close(to_robot[0]);
    close(from_robot[1]);
    input_ = to_robot[1];
    FILE* output = fdopen(from_robot[0], "r");
    if (output == nullptr || std::fscanf(output, "ports %d %d", &direct_port_, &stock_port_) != 2) {
      Fail("the robot did not start");
    }
    std::fclose(output);
    if (clock_getcpuclockid(pid_, &cpu_clock_) != 0) Fail("no CPU clock of the robot process");
  }

  int direct_port() const { return direct_port_; }
  int stock_port() const { return stock_port_; }

  // CPU time the robot process has used so far, user and system, in seconds.
  double CpuSeconds() const {
    timespec now{};
    clock_gettime(cpu_clock_, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  void Stop() {
    close(input_);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // closing it ends the robot
  int direct_port_ = 0;
  int stock_port_ = 0;
  clockid_t cpu_clock_{};
};

// The callers of both transports, and the robot process that serves them; started once.
class World {
 public:
  static World& Get() {
    static World* world = new World();  // lives until exit: gRPC threads may outlive main
    return *world;
  }

  rpctest::Echo::Stub& direct() { return *stub_; }
  rpctest::Echo::Stub& stock() { return *stock_stub_; }
  fakes::GatewayTunnel& tunnel() { return *tunnel_; }
  const RobotProcess& robot() const { return *robot_; }

  void Stop() {
    tunnel_->Close();
    robot_->Stop();
  }

 private:
  World() {
    gateway_.Start();
    robot_ = std::make_unique<RobotProcess>(gateway_.address());
    stub_ = rpctest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(robot_->direct_port()),
                                                       grpc::InsecureChannelCredentials()));
    stock_stub_ = rpctest::Echo::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(robot_->stock_port()), grpc::InsecureChannelCredentials()));
    tunnel_ = gateway_.Accept();
    if (tunnel_ == nullptr) Fail("the robot opened no tunnel");
    tunnel_->Next(-1);  // the settings frame

    // One call each way, so that connections are up before anything is timed.
    rpctest::EchoRequest request;
    rpctest::EchoReply reply;
    grpc::ClientContext client;
    if (!stub_->Unary(&client, request, &reply).ok()) Fail("direct warm-up call");
    grpc::ClientContext stock_client;
    if (!stock_stub_->Unary(&stock_client, request, &reply).ok()) Fail("stock warm-up call");
    if (!tunnel_->Call(kUnary, request, &reply).ok()) Fail("tunnelled warm-up call");
  }

  fakes::TestGateway gateway_;
  std::unique_ptr<RobotProcess> robot_;
  std::unique_ptr<rpctest::Echo::Stub> stub_;
  std::unique_ptr<rpctest::Echo::Stub> stock_stub_;
  std::shared_ptr<fakes::GatewayTunnel> tunnel_;
};

// Figures kept for the closing table, by name ("ping/direct/p50_us", ...).
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
  return samples[at];
}

// The robot process's CPU time, in seconds.
double RobotCpuSeconds() { return World::Get().robot().CpuSeconds(); }

// Records the robot's CPU time since `cpu_start` per iteration as "<name>/cpu_us".
void RecordCpu(benchmark::State& state, const std::string& name, double cpu_start) {
  double us = (RobotCpuSeconds() - cpu_start) * 1e6 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["robot_cpu_us"] = us;
  Figures()[name + "/cpu_us"] = us;
}

// The server a benchmark of the stock client stub calls, by its argument: the host (0, named
// "direct") or gRPC's own server (1, named "stock").
rpctest::Echo::Stub& StubOf(const benchmark::State& state) {
  return state.range(0) == 0 ? World::Get().direct() : World::Get().stock();
}
std::string ServerOf(const benchmark::State& state) { return state.range(0) == 0 ? "direct" : "stock"; }

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- unary ping ------------------------------------------------------------------------------

void RecordLatencies(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
  double p50 = Percentile(samples, 0.50);
  double p99 = Percentile(samples, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  Figures()[name + "/p50_us"] = p50;
  Figures()[name + "/p99_us"] = p99;
}

rpctest::EchoRequest PingRequest() {
  rpctest::EchoRequest request;
  request.set_text("ping");
  return request;
}

void BM_PingDirect(benchmark::State& state) {
  auto& stub = StubOf(state);
  const std::string name = "ping/" + ServerOf(state);
  rpctest::EchoRequest request = PingRequest();
  std::vector<double> samples;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    grpc::ClientContext client;
    rpctest::EchoReply reply;
    if (!stub.Unary(&client, request, &reply).ok()) state.SkipWithError("call failed");
    samples.push_back(MicrosSince(start));
  }
  RecordCpu(state, name, cpu_start);
  RecordLatencies(state, name, samples);
}

void BM_PingTunnel(benchmark::State& state) {
  auto& tunnel = World::Get().tunnel();
  int revision = static_cast<int>(state.range(0));
  rpctest::EchoRequest request = PingRequest();
  std::vector<double> samples;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    rpctest::EchoReply reply;
    if (!tunnel.Call(kUnary, request, &reply, revision).ok()) state.SkipWithError("call failed");
    samples.push_back(MicrosSince(start));
  }
  RecordCpu(state, "ping/tunnel-r" + std::to_string(revision), cpu_start);
  RecordLatencies(state, "ping/tunnel-r" + std::to_string(revision), samples);
}

// ---- round trips over an open stream ----------------------------------------------------------

// One small message echoed per iteration over a Bidi call that stays open.
void BM_StreamEchoDirect(benchmark::State& state) {
  auto& stub = StubOf(state);
  const std::string name = "stream/" + ServerOf(state);
  rpctest::EchoRequest request = PingRequest();
  grpc::ClientContext client;
  auto stream = stub.Bidi(&client);
  std::vector<double> samples;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    rpctest::EchoReply reply;
    if (!stream->Write(request) || !stream->Read(&reply)) state.SkipWithError("echo failed");
    samples.push_back(MicrosSince(start));
  }
  RecordCpu(state, name, cpu_start);
  RecordLatencies(state, name, samples);
  stream->WritesDone();
  stream->Finish();
}

void BM_StreamEchoTunnel(benchmark::State& state) {
  auto& tunnel = World::Get().tunnel();
  int revision = static_cast<int>(state.range(0));
  const std::string request = PingRequest().SerializeAsString();
  int64_t id = tunnel.NextStreamId();
  tunnel.NewStream(id, kBidi, revision);
  std::vector<double> samples;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    tunnel.SendMessage(id, request);
    Status end;
    if (!tunnel.ReadMessage(id, &end)) state.SkipWithError("echo failed");
    samples.push_back(MicrosSince(start));
  }
  std::string name = "stream/tunnel-r" + std::to_string(revision);
  RecordCpu(state, name, cpu_start);
  RecordLatencies(state, name, samples);
  tunnel.HalfClose(id);
  Status end;
  tunnel.ReadMessage(id, &end);
}

// REVISION_ONE: from a request data frame to the robot's window update for it, over a Bidi call
// whose handler is reading one long message (so it answers nothing else).
void BM_WindowLoopTunnel(benchmark::State& state) {
  auto& tunnel = World::Get().tunnel();
  int64_t id = tunnel.NextStreamId();
  tunnel.NewStream(id, kBidi, 1);
  ClientToServer frame;
  frame.set_stream_id(id);
  frame.mutable_request_message()->set_size(0xffffffff);  // never completed
  frame.mutable_request_message()->set_data(std::string(1024, 'w'));
  tunnel.Send(frame);
  if (!tunnel.Next(id)) state.SkipWithError("no window update");
  frame.set_more_request_data(std::string(1024, 'w'));
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    tunnel.Send(frame);
    std::optional<ServerToClient> update = tunnel.Next(id);
    if (!update || !update->has_window_update()) state.SkipWithError("no window update");
    samples.push_back(MicrosSince(start));
  }
  RecordLatencies(state, "window/tunnel-r1", samples);
  tunnel.Cancel(id);
  Status end;
  tunnel.ReadMessage(id, &end);
}

// ---- bulk echo: one Bidi call, 64 messages of 1 MiB each way ----------------------------------

rpctest::EchoRequest BulkRequest() {
  rpctest::EchoRequest request;
  request.set_payload(std::string(kBulkMessage, 'b'));
  return request;
}

void RecordThroughput(benchmark::State& state, const std::string& name, double seconds) {
  double bytes = static_cast<double>(kBulkTotal) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double mib_per_s = bytes / (1 << 20) / seconds;
  state.counters["MiB_per_s"] = mib_per_s;
  Figures()[name + "/MiB_per_s"] = mib_per_s;
}

void BM_BulkDirect(benchmark::State& state) {
  auto& stub = StubOf(state);
  const std::string name = "bulk/" + ServerOf(state);
  const rpctest::EchoRequest request = BulkRequest();
  constexpr size_t kCount = kBulkTotal / kBulkMessage;
  double seconds = 0;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    grpc::ClientContext client;
    auto stream = stub.Bidi(&client);
    std::thread writer([&] {
      for (size_t i = 0; i < kCount; ++i) {
        if (!stream->Write(request)) break;
      }
      stream->WritesDone();
    });
    rpctest::EchoReply reply;
    size_t received = 0;
    while (stream->Read(&reply)) received += reply.payload().size();
    writer.join();
    if (!stream->Finish().ok() || received != kBulkTotal) state.SkipWithError("bulk echo failed");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  RecordCpu(state, name, cpu_start);
  RecordThroughput(state, name, seconds);
}

void BM_BulkTunnel(benchmark::State& state) {
  auto& tunnel = World::Get().tunnel();
  int revision = static_cast<int>(state.range(0));
  const std::string message = BulkRequest().SerializeAsString();
  constexpr size_t kCount = kBulkTotal / kBulkMessage;
  double seconds = 0;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    int64_t id = tunnel.NextStreamId();
    tunnel.NewStream(id, kBidi, revision);
    std::thread writer([&] {
      for (size_t i = 0; i < kCount; ++i) tunnel.SendMessage(id, message);
      tunnel.HalfClose(id);
    });
    size_t received = 0;
    Status end;
    while (std::optional<std::string> bytes = tunnel.ReadMessage(id, &end)) {
      rpctest::EchoReply reply;
      if (!reply.ParseFromString(*bytes)) break;
      received += reply.payload().size();
    }
    writer.join();
    if (!end.ok() || received != kBulkTotal) state.SkipWithError(("bulk echo failed: " + end.message()).c_str());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  RecordCpu(state, "bulk/tunnel-r" + std::to_string(revision), cpu_start);
  RecordThroughput(state, "bulk/tunnel-r" + std::to_string(revision), seconds);
}

// ---- 1000 concurrent unary calls ---------------------------------------------------------------

void RecordBatch(benchmark::State& state, const std::string& name, double seconds) {
  double ms = seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["ms_per_1000"] = ms;
  Figures()[name + "/ms"] = ms;
}

void BM_ConcurrentDirect(benchmark::State& state) {
  auto& stub = StubOf(state);
  const std::string name = "concurrent/" + ServerOf(state);
  rpctest::EchoRequest request = PingRequest();
  double seconds = 0;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<grpc::ClientContext> clients(kConcurrentCalls);
    std::vector<rpctest::EchoReply> replies(kConcurrentCalls);
    std::mutex mu;
    std::condition_variable done;
    int left = kConcurrentCalls;
    int failed = 0;
    for (int i = 0; i < kConcurrentCalls; ++i) {
      stub.async()->Unary(&clients[i], &request, &replies[i], [&](grpc::Status status) {
        std::lock_guard<std::mutex> lock(mu);
        if (!status.ok()) failed++;
        if (--left == 0) done.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    done.wait(lock, [&] { return left == 0; });
    if (failed > 0) state.SkipWithError("calls failed");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  RecordCpu(state, name, cpu_start);
  RecordBatch(state, name, seconds);
}

void BM_ConcurrentTunnel(benchmark::State& state) {
  auto& tunnel = World::Get().tunnel();
  int revision = static_cast<int>(state.range(0));
  const std::string request = PingRequest().SerializeAsString();
  double seconds = 0;
  double cpu_start = RobotCpuSeconds();
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<int64_t> ids;
    for (int i = 0; i < kConcurrentCalls; ++i) {
      int64_t id = tunnel.NextStreamId();
      ids.push_back(id);
      tunnel.NewStream(id, kUnary, revision);
      tunnel.SendMessage(id, request);
      tunnel.HalfClose(id);
    }
    int failed = 0;
    for (int64_t id : ids) {
      Status end;
      if (!tunnel.ReadMessage(id, &end) || tunnel.ReadMessage(id, &end) || !end.ok()) failed++;
    }
    if (failed > 0) state.SkipWithError("calls failed");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  RecordCpu(state, "concurrent/tunnel-r" + std::to_string(revision), cpu_start);
  RecordBatch(state, "concurrent/tunnel-r" + std::to_string(revision), seconds);
}

BENCHMARK(BM_PingDirect)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PingTunnel)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamEchoDirect)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamEchoTunnel)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WindowLoopTunnel)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BulkDirect)->Arg(0)->Arg(1)->UseRealTime()->Iterations(8);
BENCHMARK(BM_BulkTunnel)->Arg(1)->Arg(0)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ConcurrentDirect)->Arg(0)->Arg(1)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ConcurrentTunnel)->Arg(1)->Arg(0)->UseRealTime()->Iterations(10);

// ---- the closing table -------------------------------------------------------------------------

void PrintTable() {
  const auto& f = Figures();
  auto get = [&](const std::string& key) -> std::optional<double> {
    auto found = f.find(key);
    if (found == f.end()) return std::nullopt;
    return found->second;
  };
  struct Row {
    std::string label;
    std::string measured;        // the figure's key
    std::string baseline;        // the key of gRPC's own server's figure
    std::string ratio_name;      // printed as "ratio <name> <value>" at the end, when given
    bool higher_is_better;
    std::string target;          // on the ratio, e.g. "<= 1.75"
    double scale = 1;            // the figures are printed multiplied by this
  };
  constexpr double kPerMiB = 1.0 / static_cast<double>(kBulkTotal >> 20);
  const Row rows[] = {
      {"ping p50 (us), host", "ping/direct/p50_us", "ping/stock/p50_us", "host_ping_p50_vs_stock", false, "<= 1.15"},
      {"ping p50 (us), tunnel REVISION_ONE", "ping/tunnel-r1/p50_us", "ping/stock/p50_us", "ping_p50_r1_vs_stock",
       false, "<= 1.75"},
      {"ping p50 (us), tunnel REVISION_ZERO", "ping/tunnel-r0/p50_us", "ping/stock/p50_us", "", false, ""},
      {"ping p99 (us), tunnel REVISION_ONE", "ping/tunnel-r1/p99_us", "ping/stock/p99_us", "", false, ""},
      {"robot CPU per ping (us), host", "ping/direct/cpu_us", "ping/stock/cpu_us", "", false, ""},
      {"robot CPU per ping (us), REVISION_ONE", "ping/tunnel-r1/cpu_us", "ping/stock/cpu_us",
       "robot_cpu_per_ping_r1_vs_stock", false, "<= 2.50"},
      {"robot CPU per ping (us), REVISION_ZERO", "ping/tunnel-r0/cpu_us", "ping/stock/cpu_us", "", false, ""},
      {"stream echo p50 (us), host", "stream/direct/p50_us", "stream/stock/p50_us", "", false, ""},
      {"stream echo p50 (us), REVISION_ONE", "stream/tunnel-r1/p50_us", "stream/stock/p50_us", "", false, ""},
      {"stream echo p50 (us), REVISION_ZERO", "stream/tunnel-r0/p50_us", "stream/stock/p50_us", "", false, ""},
      {"bulk echo (MiB/s), host", "bulk/direct/MiB_per_s", "bulk/stock/MiB_per_s", "", true, ""},
      {"bulk echo (MiB/s), REVISION_ONE", "bulk/tunnel-r1/MiB_per_s", "bulk/stock/MiB_per_s", "", true, ""},
      {"bulk echo (MiB/s), REVISION_ZERO", "bulk/tunnel-r0/MiB_per_s", "bulk/stock/MiB_per_s", "bulk_r0_vs_stock",
       true, ">= 0.50"},
      {"robot CPU per MiB (us), host", "bulk/direct/cpu_us", "bulk/stock/cpu_us", "", false, "", kPerMiB},
      {"robot CPU per MiB (us), REVISION_ONE", "bulk/tunnel-r1/cpu_us", "bulk/stock/cpu_us",
       "robot_cpu_per_mib_r1_vs_stock", false, "<= 5.00", kPerMiB},
      {"robot CPU per MiB (us), REVISION_ZERO", "bulk/tunnel-r0/cpu_us", "bulk/stock/cpu_us", "", false, "", kPerMiB},
      {"1000 concurrent (ms), host", "concurrent/direct/ms", "concurrent/stock/ms", "", false, ""},
      {"1000 concurrent (ms), REVISION_ONE", "concurrent/tunnel-r1/ms", "concurrent/stock/ms", "", false, ""},
      {"1000 concurrent (ms), REVISION_ZERO", "concurrent/tunnel-r0/ms", "concurrent/stock/ms", "", false, ""},
      {"robot CPU per 1000 calls (ms), host", "concurrent/direct/cpu_us", "concurrent/stock/cpu_us", "", false, "",
       1e-3},
      {"robot CPU per 1000 calls (ms), REV_ONE", "concurrent/tunnel-r1/cpu_us", "concurrent/stock/cpu_us", "", false,
       "", 1e-3},
  };
  std::printf("\n%-40s %12s %12s %8s  %s\n", "measure", "stock", "measured", "ratio", "target");
  std::vector<std::pair<std::string, double>> ratios;
  for (const Row& row : rows) {
    auto measured = get(row.measured);
    auto baseline = get(row.baseline);
    if (!measured || !baseline) continue;
    double ratio = *measured / *baseline;
    std::string verdict;
    if (!row.target.empty()) {
      double limit = std::stod(row.target.substr(3));
      bool met = row.higher_is_better ? ratio >= limit : ratio <= limit;
      verdict = row.target + (met ? "  met" : "  MISSED");
    }
    std::printf("%-40s %12.1f %12.1f %8.2f  %s\n", row.label.c_str(), *baseline * row.scale,
                *measured * row.scale, ratio, verdict.c_str());
    if (!row.ratio_name.empty()) ratios.emplace_back(row.ratio_name, ratio);
  }
  if (auto loop = get("window/tunnel-r1/p50_us")) {
    std::printf("%-40s %12s %12.1f\n", "data frame to window update p50 (us)", "", *loop);
  }
  std::printf("ratio = measured / stock (gRPC's own synchronous server, same implementation); for throughput\n"
              "higher is better, for times lower is better. robot CPU: user and system time of the robot\n"
              "process, which runs all three servers.\n");
  for (const auto& [name, ratio] : ratios) std::printf("ratio %s %.3f\n", name.c_str(), ratio);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], kRobotFlag, std::strlen(kRobotFlag)) == 0) {
    return RunRobot(argv[1] + std::strlen(kRobotFlag));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  World::Get().Stop();
  return 0;
}
