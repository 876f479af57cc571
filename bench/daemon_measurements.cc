// Measurements of the daemon end to end, run by hand (bench/README.md says how): the end-to-end
// tests' fixture (tests/e2e/daemon_test.h) under loads and for times that CI has no room for, each
// printing what it measured and checking it against what the daemon should hold to. Built with
// everything, so that they keep compiling with the fixture; ctest never runs them.
//
// A measurement is a test case like those of tests/e2e/daemon_e2e_test.cc, on DaemonTest or a
// fixture built on it; one that shares its fixture with a test finds that fixture in daemon_test.h.

#include <sys/types.h>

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
TEST_F(DaemonTest, FloodsOfCallsOnTheDataSyncPort) {
  const char* seconds_text = std::getenv("SYSSERVD_FLOOD_SECONDS");
  const auto seconds = std::chrono::seconds(seconds_text != nullptr ? std::atoi(seconds_text) : 30);
  StartDaemon();
  const char* cgroup = std::getenv("SYSSERVD_FLOOD_CGROUP");
  if (cgroup != nullptr) {
    // What the daemon holds already is charged to the cgroup too.
    std::ofstream(std::string(cgroup) + "/memory.move_charge_at_immigrate") << "3\n";
    std::ofstream(std::string(cgroup) + "/cgroup.procs") << daemon_->pid() << "\n";
  }
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok());
  const std::string& sync = config_.sync_addr;
  const int port = std::stoi(sync.substr(sync.rfind(':') + 1));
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
    if (cgroup != nullptr) std::ofstream(std::string(cgroup) + "/memory.max_usage_in_bytes") << "0\n";
    std::ofstream("/proc/" + std::to_string(daemon_->pid()) + "/clear_refs") << "5\n";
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
    long long cgroup_peak = 0;
    if (cgroup != nullptr) std::ifstream(std::string(cgroup) + "/memory.max_usage_in_bytes") >> cgroup_peak;
    std::this_thread::sleep_for(2s);
    const bool alive = daemon_->StatusField("VmRSS") > 0;
    const bool served_after = CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok();
    std::cout << index + 1 << ". " << flood.name << " for " << seconds.count() << " s: " << connections
              << " connections made; daemon alive: " << (alive ? "yes" : "NO") << ", peak RSS " << peak_mib << " MiB";
    if (cgroup != nullptr) std::cout << " (the cgroup's peak " << (cgroup_peak >> 20) << " MiB)";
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

}  // namespace
}  // namespace e2e
