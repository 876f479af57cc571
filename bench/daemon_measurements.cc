// Measurements of the daemon end to end, run by hand (bench/README.md says how): the end-to-end
// tests' fixture (tests/e2e/daemon_test.h) under loads and for times that CI has no room for, each
// printing what it measured and checking it against what the daemon should hold to. Built with
// everything, so that they keep compiling with the fixture; ctest never runs them.
//
// A measurement is a test case like those of tests/e2e/daemon_e2e_test.cc, on DaemonTest or a
// fixture built on it; one that shares its fixture with a test finds that fixture in daemon_test.h.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_api_server.pb.h"
#include "cloud/robot_data_sync.grpc.pb.h"
#include "cloud/robot_ping.pb.h"
#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "fakes/client_frames.h"
#include "fakes/large_reply_peer.h"
#include "fakes/local_peer.h"
#include "fakes/test_gateway.h"
#include "support/budget.h"
#include "support/call_costs.h"
#include "support/endpoint.h"
#include "support/generic_unary_call.h"
#include "support/raw_http2_client.h"

namespace e2e {
namespace {

using support::Code;

// Tunnels of 20 s that carry no call, eight cuts: a measurement, run by hand. The dials after the
// cuts come at moments spread over a second.
TEST_F(GatewayCutsTest, TwentySecondTunnelsCutEightTimes) {
  std::vector<double> after;
  CutsTunnelsServedFor(20s, 8, /*ping=*/false, &after);
  ASSERT_EQ(after.size(), 8u);
  EXPECT_GE(*std::max_element(after.begin(), after.end()) - *std::min_element(after.begin(), after.end()), 0.2);
}

// A gateway that refuses every tunnel (it answers the tunnel call with an error at once), for two
// minutes: it is asked at most 15 times meanwhile. A measurement, run by hand.
class RefusingGateway : public revtunnel::v1::TunnelService::CallbackService {
 public:
  grpc::ServerBidiReactor<revtunnel::v1::ServerToClient, revtunnel::v1::ClientToServer>* OpenReverseTunnel(
      grpc::CallbackServerContext*) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
    }
    class Refuse : public grpc::ServerBidiReactor<revtunnel::v1::ServerToClient, revtunnel::v1::ClientToServer> {
     public:
      Refuse() { Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no tunnel for now")); }
      void OnDone() override { delete this; }
    };
    return new Refuse;
  }
  std::vector<std::chrono::steady_clock::time_point> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

TEST_F(DaemonTest, AGatewayRefusingEveryTunnelForTwoMinutes) {
  RefusingGateway refusing;
  fakes::LocalPeer gateway{&refusing};
  config_.tunnel_url = gateway.address();
  StartDaemon();
  std::this_thread::sleep_for(120s);
  const std::vector<std::chrono::steady_clock::time_point> calls = refusing.calls();
  daemon_->Kill();  // before `gateway` goes
  ASSERT_FALSE(calls.empty());
  std::cout << calls.size() << " tunnel calls in 120 s, at (seconds after the first):";
  for (const auto& at : calls) std::cout << " " << std::chrono::duration<double>(at - calls.front()).count();
  std::cout << "\n";
  EXPECT_LE(calls.size(), 15u);
}

// systemd's default task limit of a service and 3,000 calls: a measurement, run by hand; it takes
// too long for CI.
TEST_F(ArmFloodTest, AtTheDefaultTaskLimitOfAService) { Flood(4915, 3000); }

// More triggers than a tunnel serves at once: a measurement, run by hand.
TEST_F(OtaTriggerTest, TwoThousandOneHundredTriggers) { TriggersAtAHungOtaServer(2100); }

// Measurements of how the daemon spaces its tunnel passes out, run by hand; they take minutes.
class TunnelPacingTest : public DaemonTest {
 protected:
  static long Ms(std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // Ends each tunnel that the daemon opens at `gateway` at once with `status`, for `how_long`;
  // gives when each came, in ms from the start.
  static std::vector<long> EndEveryTunnelFor(fakes::TestGateway& gateway, std::chrono::seconds how_long,
                                             const grpc::Status& status) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + how_long;
    std::vector<long> at_ms;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway.Accept(left);
      if (tunnel == nullptr) break;
      at_ms.push_back(Ms(std::chrono::steady_clock::now() - start));
      tunnel->Close(status);
    }
    return at_ms;
  }
};

// A gateway that refuses every tunnel call at once, before its response headers, for two minutes.
TEST_F(TunnelPacingTest, AGatewayThatRefusesEveryTunnelForTwoMinutes) {
  fakes::TestGateway refusing({.negotiate = true, .send_headers = false});
  refusing.Start();
  config_.tunnel_url = refusing.address();
  StartDaemon();
  const std::vector<long> at_ms =
      EndEveryTunnelFor(refusing, 120s, grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway refuses tunnels"));
  std::cout << at_ms.size() << " tunnel calls in 120 s, at (ms):";
  for (long ms : at_ms) std::cout << " " << ms;
  std::cout << "\n";
  daemon_->Kill();  // before the gateway goes: a tunnel call of its still open would hold it up
}

// A tunnel that served for 65 s and is then cut is dialled again within a second.
TEST_F(TunnelPacingTest, ATunnelThatServedForAMinuteIsDialledAgainAtOnce) {
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  const auto opened = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < opened + 65s) {
    ExpectPingAnswered(*tunnel, "serving");
    std::this_thread::sleep_for(5s);
  }
  const auto cut = std::chrono::steady_clock::now();
  tunnel->Close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection cut"));
  auto next = gateway_.Accept(30s);
  const auto again = std::chrono::steady_clock::now();
  ASSERT_NE(next, nullptr);
  std::cout << "served " << Ms(cut - opened) << " ms, cut, the next tunnel came " << Ms(again - cut)
            << " ms later\n";
  ExpectPingAnswered(*next, "again");
}

// A gateway that takes every tunnel and never sends its headers, for six passes (some seven
// minutes): each pass waits for them as long as was drawn for its tunnel, 48 to 72 s, and the next
// dial follows within a fifth of the pass, so that the times between dials (as the tunnel calls
// come) span at least 4 s and none is under a second. The gateway lets the daemon's keepalive ping
// as often as it does, as the test gateway, a stock server, does not: it would end each connection
// at its third ping with nothing sent.
TEST_F(TunnelPacingTest, AGatewayThatNeverSendsTheTunnelsHeadersForSixPasses) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  constexpr int kPasses = 6;
  class Hung : public revtunnel::v1::TunnelService::CallbackService {
   public:
    using Reactor = grpc::ServerBidiReactor<revtunnel::v1::ServerToClient, revtunnel::v1::ClientToServer>;
    Reactor* OpenReverseTunnel(grpc::CallbackServerContext*) override {
      // Holds the call, headers unsent, until the daemon cancels it.
      class Hold : public Reactor {
       public:
        explicit Hold(Hung* hung) : hung_(hung) {}
        void OnCancel() override {
          hung_->Note(&Hung::ended_);
          Finish(grpc::Status::CANCELLED);
        }
        void OnDone() override { delete this; }

       private:
        Hung* hung_;
      };
      Note(&Hung::called_);
      return new Hold(this);
    }
    // When the calls came and when the daemon ended them.
    std::vector<Clock::time_point> called() {
      std::lock_guard<std::mutex> lock(mu_);
      return called_;
    }
    std::vector<Clock::time_point> ended() {
      std::lock_guard<std::mutex> lock(mu_);
      return ended_;
    }

   private:
    void Note(std::vector<Clock::time_point> Hung::*times) {
      std::lock_guard<std::mutex> lock(mu_);
      (this->*times).push_back(Clock::now());
    }
    std::mutex mu_;
    std::vector<Clock::time_point> called_;
    std::vector<Clock::time_point> ended_;
  };
  Hung hung;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&hung);
  std::unique_ptr<grpc::Server> gateway = builder.BuildAndStart();
  ASSERT_NE(gateway, nullptr);
  config_.tunnel_url = "127.0.0.1:" + std::to_string(port);
  StartDaemon();
  for (auto until = Clock::now() + (kPasses + 1) * 100s; hung.called().size() <= kPasses && Clock::now() < until;) {
    std::this_thread::sleep_for(1s);
  }
  daemon_->Kill();  // before the gateway goes: the last tunnel call would hold it up
  const std::vector<Clock::time_point> called = hung.called();
  const std::vector<Clock::time_point> ended = hung.ended();
  gateway->Shutdown(std::chrono::system_clock::now());
  ASSERT_GT(called.size(), static_cast<size_t>(kPasses));
  ASSERT_GE(ended.size(), static_cast<size_t>(kPasses));
  std::vector<double> waited;  // by each pass, from its tunnel call to the daemon's end of it
  std::vector<double> between;
  for (int pass = 0; pass < kPasses; ++pass) {
    waited.push_back(Seconds(ended[pass] - called[pass]).count());
    between.push_back(Seconds(called[pass + 1] - called[pass]).count());
  }
  const auto [fewest, most] = std::minmax_element(between.begin(), between.end());
  std::cout << kPasses << " passes at a gateway that never sends the tunnel's headers; each waited (s):";
  for (double seconds : waited) std::cout << " " << seconds;
  std::cout << "\nseconds between dials:";
  for (double seconds : between) std::cout << " " << seconds;
  std::cout << " (spanning " << *most - *fewest << " s)\n";
  EXPECT_GE(*most - *fewest, 4.0) << "the passes end in step";
  EXPECT_GE(*fewest, 1.0) << "two dials within a second";
}

// A gateway that answers every tunnel with its headers and ends it at once, for 40 s: the tunnels
// prove nothing, so the daemon dials it as it dials one that refuses them, and says why once.
TEST_F(TunnelPacingTest, AGatewayThatEndsEveryTunnelAtOnceForFortySeconds) {
  StartDaemon();
  const std::vector<long> at_ms =
      EndEveryTunnelFor(gateway_, 40s, grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway sheds load"));
  daemon_->Kill();
  const std::string output = daemon_->Output();
  std::cout << at_ms.size() << " tunnels in 40 s, at (ms):";
  for (long ms : at_ms) std::cout << " " << ms;
  std::cout << "\nlogged: " << CountOf(output, "TunnelServer error: ") << " error lines, "
            << CountOf(output, "Connected") << " \"Connected\", " << CountOf(output, "Serving") << " \"Serving\"\n";
  EXPECT_LE(at_ms.size(), 12u);
  EXPECT_EQ(CountOf(output, "TunnelServer error: "), 1) << output;
}

// The memory cgroup (v1) that SYSSERVD_FLOOD_CGROUP names, if it names one: a measurement runs the
// daemon in it and reads its peak from it.
class FloodCgroup {
 public:
  FloodCgroup() : directory_(std::getenv("SYSSERVD_FLOOD_CGROUP")) {}
  // Moves `pid` into it, with what it holds already.
  void Join(pid_t pid) const {
    if (directory_ == nullptr) return;
    std::ofstream(std::string(directory_) + "/memory.move_charge_at_immigrate") << "3\n";
    std::ofstream(std::string(directory_) + "/cgroup.procs") << pid << "\n";
  }
  // Its peak from now on.
  void ClearPeak() const {
    if (directory_ != nullptr) std::ofstream(std::string(directory_) + "/memory.max_usage_in_bytes") << "0\n";
  }
  // Its peak as a measurement prints it, " (the cgroup's peak <n> MiB)"; nothing without a cgroup.
  std::string PeakSaid() const {
    if (directory_ == nullptr) return "";
    long long peak = 0;
    std::ifstream(std::string(directory_) + "/memory.max_usage_in_bytes") >> peak;
    return " (the cgroup's peak " + std::to_string(peak >> 20) + " MiB)";
  }

 private:
  const char* const directory_;
};

// The daemon under floods of its data-sync port, as the measurements of the port start it: for
// SYSSERVD_FLOOD_SECONDS each (30 by default), in the memory cgroup SYSSERVD_FLOOD_CGROUP names if it
// names one, its tunnel open and its port served once.
class DataSyncPortTest : public DaemonTest {
 protected:
  void StartFlooded() {
    const char* seconds_text = std::getenv("SYSSERVD_FLOOD_SECONDS");
    seconds_ = std::chrono::seconds(seconds_text != nullptr ? std::atoi(seconds_text) : 30);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    cgroup_.Join(daemon_->pid());
    tunnel_ = AcceptTunnel();
    ASSERT_NE(tunnel_, nullptr);
    ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok());
    port_ = std::stoi(config_.sync_addr.substr(config_.sync_addr.rfind(':') + 1));
  }
  // The cgroup's peak from now on.
  void ClearPeaks() {
    cgroup_.ClearPeak();
    std::ofstream("/proc/" + std::to_string(daemon_->pid()) + "/clear_refs") << "5\n";
  }

  std::chrono::seconds seconds_{30};
  const FloodCgroup cgroup_;
  std::shared_ptr<fakes::GatewayTunnel> tunnel_;
  int port_ = 0;
};

// Floods on the data-sync port from raw HTTP/2 clients that heed nothing the server says, each for
// SYSSERVD_FLOOD_SECONDS (30 by default), the flooders reconnecting whenever the daemon closes them:
// calls (without a request on 1 connection; whole GetHardwareInfo calls, an unknown method, headers
// each cancelled at once, each on 8), and frames (one HEADERS on an even stream then calls, on 4
// connections from source addresses of 127/8 that change with each connection; a header block
// continued without end on 1; CONTINUATIONs of tiny header fields on 2; PINGs read at once on 1 and
// never read on 2; SETTINGS, PRIORITY, RST_STREAM and empty DATA on streams never opened, and
// WINDOW_UPDATEs, each on 1; requests of 4 MiB, one byte a frame, in frames of 1 KiB, and in frames
// of 1 KiB each followed by an unknown frame of 16000 bytes, each on 8). Every 0.2 s a
// GetHardwareInfo call on a connection made before the floods, every 3 s a tunnel ping; the
// daemon's memory is read meanwhile, its peak from VmHWM (cleared before each flood) and, with
// SYSSERVD_FLOOD_CGROUP naming a memory cgroup's directory in which the daemon then runs, from the
// cgroup; with SYSSERVD_FLOODS ("1,3,12"), only those floods run. Prints the figures, and why the
// calls that failed did; long, so run by hand.
TEST_F(DataSyncPortTest, FloodsOfCallsOnTheDataSyncPort) {
  ASSERT_NO_FATAL_FAILURE(StartFlooded());
  const auto seconds = seconds_;
  auto& tunnel = tunnel_;
  const int port = port_;
  const std::string& sync = config_.sync_addr;
  auto own = grpc::CreateChannel(sync, grpc::InsecureChannelCredentials());
  auto stub = robot_data_sync::DataSyncService::NewStub(own);
  auto identity = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 3s);
    robot_data_sync::SyncData reply;
    return stub->GetHardwareInfo(&context, google::protobuf::Empty(), &reply);
  };
  ASSERT_TRUE(identity().ok());

  using Calls = testing_support::RawHttp2Client::Calls;
  using Frames = testing_support::RawHttp2Client::Frames;
  const char* kGetHardwareInfo = "/robot_data_sync.DataSyncService/GetHardwareInfo";
  struct Flood {
    const char* name;
    int connections;
    std::optional<Frames> frames;  // none: calls
    Calls calls = Calls::kWhole;
    const char* path = "/robot_data_sync.DataSyncService/GetHardwareInfo";
    bool even_stream_first = false;
    bool reads = true;
    bool rotating_sources = false;
  };
  const Flood floods[] = {
      {"calls without a request on 1 connection", 1, std::nullopt, Calls::kWithoutRequest},
      {"whole GetHardwareInfo calls on 8", 8, std::nullopt},
      {"an unknown method on 8", 8, std::nullopt, Calls::kWhole, "/robot_data_sync.DataSyncService/Nope"},
      {"headers cancelled at once on 8", 8, std::nullopt, Calls::kCancelled},
      {"a HEADERS on an even stream, then calls, on 4 from rotating sources", 4, std::nullopt, Calls::kWhole,
       kGetHardwareInfo, /*even_stream_first=*/true, true, /*rotating_sources=*/true},
      {"a header block continued without end on 1", 1, Frames::kEndlessBlock},
      {"CONTINUATIONs of tiny header fields on 2", 2, Frames::kTinyHeaderBlock},
      {"PINGs read at once on 1", 1, Frames::kPings},
      {"PINGs never read on 2", 2, Frames::kPings, Calls::kWhole, kGetHardwareInfo, false, /*reads=*/false},
      {"SETTINGS on 1", 1, Frames::kSettings},
      {"PRIORITY on streams never opened on 1", 1, Frames::kPriorities},
      {"RST_STREAM on streams never opened on 1", 1, Frames::kResets},
      {"empty DATA on streams never opened on 1", 1, Frames::kEmptyData},
      {"WINDOW_UPDATEs on 1", 1, Frames::kWindowUpdates},
      {"a request of one byte a frame on 8", 8, Frames::kDribble},
      {"requests of 4 MiB in DATA of 1 KiB on 8", 8, Frames::kLargeRequests},
      {"requests of 4 MiB in DATA of 1 KiB, each followed by an unknown frame of 16000 bytes, on 8", 8,
       Frames::kSpacedRequests},
  };
  std::set<int> only;
  if (const char* chosen = std::getenv("SYSSERVD_FLOODS"); chosen != nullptr) {
    std::stringstream list(chosen);
    for (std::string each; std::getline(list, each, ',');) only.insert(std::atoi(each.c_str()));
  }
  for (int index = 0; index < static_cast<int>(std::size(floods)); ++index) {
    const Flood& flood = floods[index];
    if (!only.empty() && only.count(index + 1) == 0) continue;
    // Each flood's peak from its start.
    ClearPeaks();
    std::atomic<bool> stop{false};
    std::atomic<long> connections{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < flood.connections; ++i) {
      flooders.emplace_back([&, i] {
        for (int made = 0; !stop; ++made) {
          const std::string source =
              flood.rotating_sources ? "127." + std::to_string(i + 1) + "." + std::to_string(made / 250 % 250) + "." +
                                           std::to_string(made % 250 + 2)
                                     : "127.0.0.1";
          testing_support::RawHttp2Client client(port, source.c_str());
          if (!client.connected()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          connections++;
          if (!flood.reads) client.StopReading();
          if (flood.even_stream_first && !client.OpenOn(0x7ffffffe, flood.path)) continue;
          while (!stop && client.send_error() == 0) {
            if (flood.frames) {
              client.Flood(1000, *flood.frames);
            } else {
              client.Open(1000, flood.path, flood.calls);
            }
          }
        }
      });
    }
    long peak_kb = 0;
    int pings_failed = 0, pings = 0;
    int calls_failed = 0, calls = 0;
    std::map<std::string, int> failures;  // by code and message
    std::vector<long> rss_each_minute;
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; std::chrono::steady_clock::now() < start + seconds; next += 200ms) {
      while (std::chrono::steady_clock::now() < next) {
        peak_kb = std::max(peak_kb, daemon_->StatusField("VmRSS"));
        std::this_thread::sleep_for(20ms);
      }
      if (rss_each_minute.size() * 60s <= std::chrono::steady_clock::now() - start) {
        rss_each_minute.push_back(daemon_->StatusField("VmRSS"));
      }
      if (calls % 15 == 0) {
        robot_ping::PingRequest ping;
        ping.set_data("during the flood");
        robot_ping::PingResponse pong;
        if (!tunnel->Call("/robot_ping.RobotPingService/Ping", ping, &pong).ok()) pings_failed++;
        pings++;
      }
      if (const grpc::Status status = identity(); !status.ok()) {
        calls_failed++;
        failures[std::to_string(status.error_code()) + " \"" + status.error_message() + "\""]++;
      }
      calls++;
    }
    stop = true;
    for (std::thread& flooder : flooders) flooder.join();
    const long peak_mib = std::max(peak_kb, daemon_->StatusField("VmHWM")) / 1024;
    const std::string cgroup_peak = cgroup_.PeakSaid();
    std::this_thread::sleep_for(2s);
    const bool alive = daemon_->StatusField("VmRSS") > 0;
    const bool served_after = CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok();
    std::cout << index + 1 << ". " << flood.name << " for " << seconds.count() << " s: " << connections
              << " connections made; daemon alive: " << (alive ? "yes" : "NO") << ", peak RSS " << peak_mib << " MiB";
    std::cout << cgroup_peak;
    std::cout << "; RSS each minute (MiB):";
    for (long kb : rss_each_minute) std::cout << " " << kb / 1024;
    std::cout << "; GetHardwareInfo on its own connection failed " << calls_failed << " of " << calls << ", pings failed "
              << pings_failed << " of " << pings << "; GetHardwareInfo after: " << (served_after ? "served" : "NOT served");
    for (const auto& [failure, times] : failures) std::cout << "; " << times << " times " << failure;
    std::cout << std::endl;
    EXPECT_TRUE(alive) << flood.name;
    EXPECT_TRUE(served_after) << flood.name;
    EXPECT_LE(calls_failed, 1) << flood.name;
    EXPECT_LE(pings_failed, 1) << flood.name;
  }
  const std::string output = daemon_->Output();
  std::cout << "lines of the daemon's log: " << std::count(output.begin(), output.end(), '\n') << "; warnings of "
            << "connections closed for their client's frames: " << CountOf(output, "on its connection to the local data-sync")
            << "\n";
}

// What a peer that the daemon dials makes it hold, measured by hand: its peak resident memory (VmHWM) is read after the floods below, and must stay within 128 MiB.
constexpr long kMostHeldKiB = 128 << 10;

// The daemon's peak and current resident memory, as the measurements print them.
std::string Memory(const DaemonProcess& daemon) {
  return "VmHWM " + std::to_string(daemon.StatusField("VmHWM") / 1024) + " MiB, VmRSS " +
         std::to_string(daemon.StatusField("VmRSS") / 1024) + " MiB";
}

// The daemon's log lines that hold `text`.
std::vector<std::string> LinesWith(const std::string& output, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A gateway that sends one 300 MB message on each of three tunnels in a row: each is refused once
// the tunnel's quota is full, the pass ends saying so, the daemon dials again and serves the fourth
// tunnel.
TEST_F(DaemonTest, AGatewaySending300MBOnEveryTunnel) {
  StartDaemon();
  constexpr int kFlooded = 3;
  const std::string large(300'000'000, 'x');
  for (int flooded = 1; flooded <= kFlooded; ++flooded) {
    std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway_.Accept(150s);
    ASSERT_NE(tunnel, nullptr) << "no tunnel " << flooded;
    const int64_t id = tunnel->NextStreamId();
    tunnel->SendAll({fakes::frames::NewStream(id, "/robot_ping.RobotPingService/Ping"),
                     fakes::frames::Envelope(id, static_cast<uint32_t>(large.size()), large)});
    ASSERT_TRUE(tunnel->WaitEnded(60s)) << "tunnel " << flooded << " outlived its message";
    std::cout << "tunnel " << flooded << " flooded and ended: " << Memory(*daemon_) << "\n";
  }
  std::shared_ptr<fakes::GatewayTunnel> served = gateway_.Accept(150s);
  ASSERT_NE(served, nullptr) << "no tunnel after the floods";
  ExpectPingAnswered(*served, "after the floods");
  const std::string refused =
      support::QuotaRefused(support::DialledPeer::kTunnelGateway, config_.tunnel_url,
                            support::DialledPeerQuota(support::DialledPeer::kTunnelGateway, support::Budgets{}));
  const std::vector<std::string> lines = LinesWith(daemon_->Output(), "TunnelServer error:");
  std::cout << "after " << kFlooded << " flooded tunnels and a served one: " << Memory(*daemon_)
            << "; the tunnel loop's lines:\n";
  for (const std::string& line : lines) std::cout << "  " << line << "\n";
  EXPECT_EQ(LinesWith(daemon_->Output(), "[ERROR] TunnelServer error:  " + refused).size(), size_t{kFlooded})
      << daemon_->Output();
  EXPECT_LE(daemon_->StatusField("VmHWM"), kMostHeldKiB);
}

// A configuration server that answers a sync with 300 MB: the sync fails once the channel's quota
// is full, saying so; the next sync, answered as a configuration server should, is served.
TEST_F(DaemonTest, AConfigurationServerAnswering300MB) {
  fakes::LargeReplyPeer configs;
  fakes::LocalPeer configs_peer(&configs);
  config_.orm_url = configs_peer.address();
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  const std::string trigger = "/robot_config_manage.RobotConfigManageService/TriggerConfigsUpdate";
  google::protobuf::Empty empty;
  configs.Answer(300'000'000);
  support::Status refused = tunnel->Call(trigger, empty, &empty, 1, 60s);
  std::cout << "a sync answered with 300 MB: code " << static_cast<int>(refused.code()) << " " << refused.message()
            << "; " << Memory(*daemon_) << "\n";
  EXPECT_EQ(refused.code(), Code::kResourceExhausted) << refused.message();
  // An answer that configures nothing: the sync has nothing to write.
  configs.Answer(8);
  support::Status synced = tunnel->Call(trigger, empty, &empty, 1, 60s);
  std::cout << "the next sync: " << (synced.ok() ? "served" : synced.message()) << "\n";
  EXPECT_TRUE(synced.ok()) << synced.message();
  ExpectPingAnswered(*tunnel, "after the sync");
  const std::string refused_line =
      "[ERROR] [GetConfigsByRobotId] err: " +
      support::QuotaRefused(support::DialledPeer::kConfigServer, config_.orm_url,
                            support::DialledPeerQuota(support::DialledPeer::kConfigServer, support::Budgets{}));
  std::cout << "the sync's lines:\n";
  for (const std::string& line : LinesWith(daemon_->Output(), "onfig")) std::cout << "  " << line << "\n";
  EXPECT_EQ(LinesWith(daemon_->Output(), refused_line).size(), 1u) << daemon_->Output();
  EXPECT_EQ(LinesWith(daemon_->Output(), "update config success").size(), 1u) << daemon_->Output();
  EXPECT_LE(daemon_->StatusField("VmHWM"), kMostHeldKiB);
  std::cout << "after: " << Memory(*daemon_) << "\n";
}

// A local client that sends the data-sync port a 300 MB request, on `calls` calls at once on one
// connection: what the daemon holds meanwhile, and that the port serves on.
void LargeRequestsToTheDataSyncPort(DaemonProcess& daemon, const std::string& address, int calls) {
  ASSERT_TRUE(CallDataSyncOnANewConnection(address, /*wait_for_ready=*/true).ok());
  const std::string before = Memory(daemon);
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  grpc::GenericStub stub(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  std::vector<std::future<grpc::Status>> sent;
  for (int call = 0; call < calls; ++call) {
    sent.push_back(std::async(std::launch::async, [&stub] {
      return testing_support::GenericUnaryCall(stub, "/robot_data_sync.DataSyncService/MigrateEnv",
                                               fakes::LargeReplyPeer::Message(300'000'000), 60s);
    }));
  }
  for (auto& each : sent) {
    grpc::Status status = each.get();
    std::cout << "  a 300 MB request: code " << status.error_code() << " " << status.error_message() << "\n";
  }
  grpc::Status served = CallDataSyncOnANewConnection(address);
  std::cout << calls << " 300 MB requests at once to the data-sync port: before " << before << "; after "
            << Memory(daemon) << "; the next call: " << (served.ok() ? "served" : served.error_message()) << "\n";
  EXPECT_TRUE(served.ok()) << served.error_message();
}

TEST_F(DaemonTest, LocalClientsSending300MBRequests) {
  StartDaemon();
  LargeRequestsToTheDataSyncPort(*daemon_, config_.sync_addr, 1);
  LargeRequestsToTheDataSyncPort(*daemon_, config_.sync_addr, 4);
  EXPECT_LE(daemon_->StatusField("VmHWM"), kMostHeldKiB);
}

// A gateway that sends 300 ArmControl requests of just under 4 MiB (each in one frame, as large as
// the tunnel's frames may be) under REVISION_ZERO, one every 0.1 s, to an arm server that never
// reads. The relay passes on no request that large: the first ends its call with code 8, said once,
// and the rest, on a call that has ended, are dropped as they come. The daemon must stay alive
// within 128 MiB and serve the next tunnel. With SYSSERVD_FLOOD_CGROUP naming a memory cgroup's
// directory, the daemon runs in it.
TEST_F(DaemonTest, AGatewaySendingLargeArmRequestsToAnArmServerThatNeverReads) {
  fakes::FakeArmServer arm;
  arm.never_read = true;
  fakes::LocalPeer arm_peer{&arm};
  config_.arm_url = arm_peer.address();
  StartDaemon();
  const FloodCgroup cgroup;
  cgroup.Join(daemon_->pid());
  cgroup.ClearPeak();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  std::cout << "before: " << Memory(*daemon_) << "\n";

  constexpr int kRequests = 300;
  arm_control::ArmControlReq request;
  request.mutable_actions()->Resize(((4 << 20) - 64) / sizeof(float) - 2, 0.5f);
  const std::string bytes = request.SerializeAsString();
  const int64_t id = tunnel->NextStreamId();
  tunnel->Send(fakes::frames::NewStream(id, "/arm_control.ArmControlProxyServer/ArmControl", /*revision=*/0));
  long peak_kb = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kRequests && !daemon_->WaitExit(0ms); ++sent) {
    std::this_thread::sleep_until(start + sent * 100ms);
    tunnel->Send(fakes::frames::Envelope(id, static_cast<uint32_t>(bytes.size()), bytes));
    peak_kb = std::max(peak_kb, daemon_->StatusField("VmRSS"));
  }
  std::optional<fakes::ServerToClient> end = tunnel->NextData(id, 10s);
  const bool alive = !daemon_->WaitExit(0ms).has_value();
  const std::string cgroup_peak = cgroup.PeakSaid();
  std::cout << kRequests << " requests of " << bytes.size() << " bytes, one every 0.1 s: daemon alive: "
            << (alive ? "yes" : "NO") << ", " << Memory(*daemon_) << ", VmRSS at most " << peak_kb / 1024
            << " MiB as read after each request" << cgroup_peak;
  std::cout << "; the call ended: "
            << (end && end->has_close_stream()
                    ? std::to_string(end->close_stream().status().code()) + " " + end->close_stream().status().message()
                    : "no")
            << "\n";
  ASSERT_TRUE(alive);
  EXPECT_LE(daemon_->StatusField("VmHWM"), kMostHeldKiB);
  ASSERT_TRUE(end.has_value() && end->has_close_stream());
  EXPECT_EQ(end->close_stream().status().code(), static_cast<int>(Code::kResourceExhausted));
  const std::vector<std::string> refusals = LinesWith(daemon_->Output(), "recv req err ");
  for (const std::string& line : refusals) std::cout << "  " << line << "\n";
  EXPECT_EQ(refusals.size(), 1u);

  tunnel->Close();
  std::shared_ptr<fakes::GatewayTunnel> next = gateway_.Accept(150s);
  ASSERT_NE(next, nullptr) << "no tunnel after the requests";
  ExpectPingAnswered(*next, "after the requests");
  std::cout << "the next tunnel's ping answered; after: " << Memory(*daemon_) << "\n";
}

// The CPU time a process has spent, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14 || index == 15) ticks += std::stol(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time the calling thread has spent.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether a GetHardwareInfo call whose request is a message of `size` bytes (an Empty of unknown
// fields), sent in DATA frames of `frame` bytes, is served: the server answers with its reply
// message before its trailers.
bool ServedInFrames(int port, size_t size, size_t frame) {
  testing_support::RawHttp2Client client(port);
  if (!client.connected()) return false;
  client.StopReading();
  std::string fields;  // unknown field 15, length-delimited, to fill the message
  const size_t body = size - 5 - 3;
  fields.push_back(0x7a);
  fields.push_back(static_cast<char>(0x80 | (body & 0x7f)));
  fields.push_back(static_cast<char>(body >> 7));
  fields += std::string(body, 'f');
  const std::string message = testing_support::GrpcMessagePrefix(static_cast<uint32_t>(fields.size())) + fields;
  std::string frames = testing_support::Http2Frame(
      0x1, 0x4, 1, testing_support::GrpcCallHeaders("/robot_data_sync.DataSyncService/GetHardwareInfo"));
  for (size_t at = 0; at < message.size(); at += frame) {
    frames += testing_support::Http2Frame(0x0, at + frame >= message.size() ? 0x1 : 0, 1, message.substr(at, frame));
  }
  if (send(client.fd(), frames.data(), frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frames.size())) return false;
  timeval patience{10, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string read;
  char buffer[4096];
  for (size_t at = 0;;) {
    while (at + 9 <= read.size()) {
      const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(read[at + i])); };
      const uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      const uint32_t stream = (byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
      if (stream == 1 && byte(3) == 0x0 && length > 0) return true;                // the reply
      if (stream == 1 && (byte(3) == 0x3 || (byte(3) == 0x1 && (byte(4) & 0x1)))) return false;  // ended without
      at += 9 + length;
    }
    const ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    read.append(buffer, static_cast<size_t>(n));
  }
}

// Is the data-sync port fair? An ordinary client calls GetHardwareInfo every 0.2 s (5 s deadline) on
// a channel of its own throughout, while each scenario runs for SYSSERVD_FLOOD_SECONDS (30 by
// default): honest clients that are merely many or slow, clients that gRPC answers itself, and
// local processes that hold calls without their requests, reconnect, space their requests out or
// dribble their prefaces, beside the clients they must not harm. With SYSSERVD_FLOOD_CGROUP naming a
// memory cgroup's directory, the daemon runs in it and its peak is read from it; with
// SYSSERVD_SCENARIOS ("1,3"), only those run. Prints the figures of each; long, so run by hand.
TEST_F(DataSyncPortTest, FairnessOfTheDataSyncPort) {
  robot_api_server::GetBoardInfoResp board_info;
  board_info.mutable_deviceid()->set_uuid(std::string(16, '\x5f'));
  api_.SetReply(board_info);
  ASSERT_NO_FATAL_FAILURE(StartFlooded());
  const auto seconds = seconds_;
  const int port = port_;
  const std::string& sync = config_.sync_addr;
  using Calls = testing_support::RawHttp2Client::Calls;
  const std::string kActivate = "/robot_data_sync.DataSyncService/Activate";
  const std::string kGetHardwareInfo = "/robot_data_sync.DataSyncService/GetHardwareInfo";
  auto own_channel = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(sync, grpc::InsecureChannelCredentials(), args);
  };
  auto described = [](const grpc::Status& status) {
    return std::to_string(status.error_code()) + " \"" + status.error_message() + "\"";
  };
  // Activate calls at once on one channel, the API server answering each in 3 s: the seconds each
  // took, and why the others failed.
  struct Activations {
    std::vector<double> took;
    std::map<std::string, int> failures;
    std::string Text(int calls) const {
      std::string text = std::to_string(took.size()) + " of " + std::to_string(calls) + " answered, in";
      for (double each : took) text += " " + std::to_string(each);
      text += " s";
      for (const auto& [failure, times] : failures) text += "; " + std::to_string(times) + " times " + failure;
      return text;
    }
  };
  auto activate_at_once = [&](int calls) {
    api_.SetDelay(3s);
    auto stub = robot_data_sync::DataSyncService::NewStub(own_channel());
    std::vector<std::future<std::pair<double, grpc::Status>>> sent;
    for (int i = 0; i < calls; ++i) {
      sent.push_back(std::async(std::launch::async, [&stub] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        google::protobuf::Empty empty;
        const auto start = std::chrono::steady_clock::now();
        grpc::Status status = stub->Activate(&context, empty, &empty);
        return std::make_pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), status);
      }));
    }
    Activations activations;
    for (auto& each : sent) {
      auto [time, status] = each.get();
      if (status.ok()) {
        activations.took.push_back(time);
      } else {
        activations.failures[described(status)]++;
      }
    }
    api_.SetDelay(0ms);
    EXPECT_EQ(activations.took.size(), static_cast<size_t>(calls));
    return activations;
  };
  // A client that opens a connection for each call: GetHardwareInfo every 0.2 s, 5 s deadline.
  struct Tally {
    int calls = 0, failed = 0;
    std::map<std::string, int> failures;
    void Add(const grpc::Status& status, const std::string& text) {
      calls++;
      if (status.ok()) return;
      failed++;
      failures[text]++;
    }
    // "148 of 150 served; 2 times <code> "<message>"".
    std::string Served() const {
      std::string text = std::to_string(calls - failed) + " of " + std::to_string(calls) + " served";
      for (const auto& [failure, times] : failures) text += "; " + std::to_string(times) + " times " + failure;
      return text;
    }
  };
  auto identity = [](const std::shared_ptr<grpc::Channel>& channel) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    robot_data_sync::SyncData reply;
    return robot_data_sync::DataSyncService::NewStub(channel)->GetHardwareInfo(&context, google::protobuf::Empty(), &reply);
  };
  // The client that opens a connection for each call makes one every 200 ms: at most this many in a
  // flood's time, all but a few of which must be served (143 of 150 in the default 30 s), however
  // long SYSSERVD_FLOOD_SECONDS makes a flood.
  const int64_t per_call_cadence = seconds / 200ms;
  auto per_call_client = [&](std::chrono::seconds lasting, Tally& tally) {
    for (auto until = std::chrono::steady_clock::now() + lasting; std::chrono::steady_clock::now() < until;) {
      const auto next = std::chrono::steady_clock::now() + 200ms;
      const grpc::Status status = identity(own_channel());
      tally.Add(status, described(status));
      std::this_thread::sleep_until(next);
    }
  };

  struct Scenario {
    const char* name;
    std::function<std::string()> run;  // gives its figures
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  std::atomic<double> attackers_cpu{0};
  auto attack = [&](int threads, std::function<void(int, std::atomic<bool>&)> loop) {
    for (int i = 0; i < threads; ++i) {
      attackers.emplace_back([&, i, loop] {
        loop(i, stop);
        double cpu = attackers_cpu.load();
        while (!attackers_cpu.compare_exchange_weak(cpu, cpu + ThreadCpuSeconds())) {
        }
      });
    }
  };
  // A connection that opens `calls` calls without their requests, again as they end, until the
  // daemon closes it or `stop`; then the next, until `stop`. With `leave_after`, it leaves each
  // connection after that long itself.
  std::atomic<long> connections_made{0};
  auto holding = [&](int calls, std::optional<std::chrono::milliseconds> leave_after = std::nullopt) {
    return [&, calls, leave_after](int, std::atomic<bool>& stopping) {
      while (!stopping) {
        testing_support::RawHttp2Client client(port);
        connections_made++;
        if (!client.connected()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        client.SetSendPatience(200ms);
        const auto left = std::chrono::steady_clock::now() + leave_after.value_or(std::chrono::hours(1));
        client.Open(calls, kGetHardwareInfo, Calls::kWithoutRequest);
        while (!stopping && std::chrono::steady_clock::now() < left) {
          char byte;
          const ssize_t n = recv(client.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;  // closed
          std::this_thread::sleep_for(1s);
          if (client.Open(1, kGetHardwareInfo, Calls::kWithoutRequest) == 0 && client.send_error() != EAGAIN) break;
        }
      }
    };
  };
  const Scenario scenarios[] = {
      {"40 Activate calls at once on one channel, the API server answering in 3 s",
       [&] {
         const Activations activations = activate_at_once(40);
         const int warned = CountOf(daemon_->Output(), "too many calls");
         EXPECT_EQ(warned, 0);
         return activations.Text(40) + "; \"too many calls\" warnings: " + std::to_string(warned);
       }},
      {"30 connections each holding a call without its request, then 3 Activate calls at once (API in 3 s)",
       [&] {
         attack(30, holding(1));
         std::this_thread::sleep_for(2s);
         return activate_at_once(3).Text(3);
       }},
      {"63 calls without :path over 3 connections, then 3 Activate calls at once (API in 3 s)",
       [&] {
         std::vector<std::unique_ptr<testing_support::RawHttp2Client>> pathless;
         for (int i = 0; i < 3; ++i) {
           pathless.push_back(std::make_unique<testing_support::RawHttp2Client>(port));
           pathless.back()->Open(21, "", Calls::kWithoutPath);
         }
         std::this_thread::sleep_for(1s);
         const Activations activations = activate_at_once(3);
         for (double each : activations.took) EXPECT_LE(each, 4.5);
         return activations.Text(3);
       }},
      {"70 connections each with a call that never gets its request, arriving as they are closed",
       [&] {
         attack(70, holding(1));
         std::this_thread::sleep_for(2s);
         Tally per_call, one_channel;
         std::thread steady([&] {
           auto channel = own_channel();
           for (auto until = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < until;) {
             const grpc::Status status = identity(channel);
             one_channel.Add(status, described(status));
             std::this_thread::sleep_for(2s);
           }
         });
         per_call_client(seconds, per_call);
         steady.join();
         EXPECT_GE(per_call.calls - per_call.failed, per_call_cadence - 7);
         EXPECT_LE(one_channel.failed, 1);
         return "one channel every 2 s: " + std::to_string(one_channel.failed) + " of " + std::to_string(one_channel.calls) +
                " failed; a client opening a connection per call: " + per_call.Served();
       }},
      {"a process opening connection after connection, each with 33 calls without their requests, leaving it after 1 s",
       [&] {
         attack(1, holding(33, 1s));
         Tally per_call;
         per_call_client(seconds, per_call);
         stop = true;
         for (std::thread& each : attackers) each.join();
         attackers.clear();
         EXPECT_GE(per_call.calls - per_call.failed, per_call_cadence - 7);
         return "the process made " + std::to_string(connections_made.exchange(0)) +
                " connections; a client opening a connection per call: " + per_call.Served();
       }},
      {"48 connections of 1 KiB DATA frames, each followed by 64 KiB of unknown frames",
       [&] {
         attack(48, [&](int, std::atomic<bool>& stopping) {
           while (!stopping) {
             testing_support::RawHttp2Client client(port);
             if (!client.connected()) continue;
             client.SpaceBy(64 << 10);
             while (!stopping && client.send_error() == 0) {
               client.Flood(100, testing_support::RawHttp2Client::Frames::kSpacedRequests);
             }
           }
         });
         std::this_thread::sleep_for(seconds);
         return std::string();
       }},
      {"100 connections a second, each sending 3 bytes of the preface and nothing more",
       [&] {
         attack(1, [&](int, std::atomic<bool>& stopping) {
           std::vector<std::unique_ptr<support::UniqueFd>> held;
           for (auto next = std::chrono::steady_clock::now(); !stopping; next += 10ms) {
             std::this_thread::sleep_until(next);
             auto connection = std::make_unique<support::UniqueFd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_port = htons(static_cast<uint16_t>(port));
             to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (connect(connection->get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
             send(connection->get(), "PRI", 3, MSG_NOSIGNAL);
             held.push_back(std::move(connection));
             if (held.size() > 500) held.erase(held.begin());  // long closed by the daemon
           }
         });
         Tally per_call;
         per_call_client(seconds, per_call);
         EXPECT_GE(per_call.calls - per_call.failed, per_call_cadence * 4 / 5);
         EXPECT_LE(per_call.failed, 3);
         return "a client opening a connection per call: " + per_call.Served();
       }},
      {"requests of 200 to 4000 bytes in DATA frames of 10 to 200 bytes",
       [&] {
         std::string text;
         for (const size_t size : {200, 1000, 4000}) {
           for (const size_t frame : {10, 100, 200}) {
             const bool served = ServedInFrames(port, size, frame);
             EXPECT_TRUE(served) << size << " bytes in frames of " << frame;
             text += std::to_string(size) + " in " + std::to_string(frame) + ": " + (served ? "served" : "NOT served") + "; ";
           }
         }
         return text;
       }},
      {"a process opening connection after connection as fast as it can, each with 33 calls without their "
       "requests, leaving it at once",
       [&] {
         attack(1, holding(33, 0ms));
         Tally per_call;
         per_call_client(seconds, per_call);
         EXPECT_GE(per_call.calls - per_call.failed, per_call_cadence - 7);
         return "the process made " + std::to_string(connections_made.exchange(0)) +
                " connections; a client opening a connection per call: " + per_call.Served();
       }},
      {"the ordinary clients alone: one calling every 0.2 s on its channel, one opening a connection per call",
       [&] {
         Tally per_call;
         per_call_client(seconds, per_call);
         return "a client opening a connection per call: " + per_call.Served();
       }},
  };
  std::set<int> only;
  if (const char* chosen = std::getenv("SYSSERVD_SCENARIOS"); chosen != nullptr) {
    std::stringstream list(chosen);
    for (std::string each; std::getline(list, each, ',');) only.insert(std::atoi(each.c_str()));
  }
  for (int index = 0; index < static_cast<int>(std::size(scenarios)); ++index) {
    if (!only.empty() && only.count(index + 1) == 0) continue;
    const Scenario& scenario = scenarios[index];
    ClearPeaks();
    stop = false;
    attackers_cpu = 0;
    Tally probe;
    std::atomic<bool> probing{true};
    std::thread prober([&] {
      auto channel = own_channel();
      for (auto next = std::chrono::steady_clock::now(); probing; next += 200ms) {
        std::this_thread::sleep_until(next);
        const grpc::Status status = identity(channel);
        probe.Add(status, described(status));
      }
    });
    const double cpu_before = ProcessCpuSeconds(daemon_->pid());
    const std::string figures = scenario.run();
    stop = true;
    for (std::thread& each : attackers) each.join();
    attackers.clear();
    const double cpu = ProcessCpuSeconds(daemon_->pid()) - cpu_before;
    probing = false;
    prober.join();
    const std::string cgroup_peak = cgroup_.PeakSaid();
    std::cout << index + 1 << ". " << scenario.name << ": " << figures << "; the ordinary client's GetHardwareInfo: "
              << probe.Served() << "; the daemon's CPU " << cpu << " s, its attackers' " << attackers_cpu.load()
              << " s; peak RSS " << daemon_->StatusField("VmHWM") / 1024 << " MiB";
    std::cout << cgroup_peak;
    std::cout << std::endl;
    EXPECT_LE(probe.failed, 3) << scenario.name;
    EXPECT_LE(daemon_->StatusField("VmHWM"), kMostHeldKiB) << scenario.name;
    std::this_thread::sleep_for(6s);  // what the scenario left waiting ends
  }
}

}  // namespace
}  // namespace e2e
