// DaemonTest: the fixture of the daemon's end-to-end tests (daemon_e2e_test.cc) and of its
// measurements run by hand (bench/daemon_measurements.cc). The daemon is started on two files
// written from DaemonConfig, inside the robot's fixed paths (daemon_process.h), against a tunnel
// gateway, an OTA server and a robot API server on 127.0.0.1, with the stand-in board library
// reading a store file of the test's own. Here too: the fixtures built on it that a test and a
// measurement share (one runs what the other runs at a size CI has no time for), and what they read
// of the daemon.
//
// Without a mount namespace (root, and unshare -m allowed) every case skips. A program that
// includes this links the target daemon_e2e_fixture (tests/e2e/CMakeLists.txt), which names the
// daemon's binary and the files the fixture lays beside it, and builds them first.

#ifndef SYSSERVD_TESTS_E2E_DAEMON_TEST_H_
#define SYSSERVD_TESTS_E2E_DAEMON_TEST_H_

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_data_sync.grpc.pb.h"
#include "cloud/robot_ota.pb.h"
#include "cloud/robot_ping.pb.h"
#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "e2e/daemon_process.h"
#include "fakes/client_frames.h"
#include "fakes/local_peer.h"
#include "fakes/relay_peers.h"
#include "fakes/robot_api_server.h"
#include "fakes/robot_ota_server.h"
#include "fakes/test_gateway.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace e2e {

using fakes::FreePort;
using testing_support::ReadFile;
using testing_support::TempDir;

inline constexpr char kHwUuidHex[] = "3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d";
inline constexpr char kHwUuidText[] = "3d1f0a9c-7b2e-4f6a-8c5d-9e0b1a2f3c4d";
inline constexpr char kServices[] =
    R"({"arm_control.ArmControlProxyServer":"20250506212000",)"
    R"("robot_config_manage.RobotConfigManageService":"20240322102000",)"
    R"("robot_ota.RobotOTAService":"20240226192000",)"
    R"("robot_ping.RobotPingService":"20240129212000",)"
    R"("robot_pty.PtyService":"20240129212000",)"
    R"("robot_stream_video.StreamVideoService":"20250714212000"})";

inline std::string Endpoint(const std::string& url, bool secure = false) {
  return "\n    Url: \"" + url + "\"\n    IsSecure: " + (secure ? "true" : "false");
}

inline std::string LocalUrl(int port) { return "127.0.0.1:" + std::to_string(port); }

// The daemon's two files, with every peer on this machine.
struct DaemonConfig {
  std::string ota_url;
  bool ota_secure = false;
  std::string sync_addr;
  std::string config_path;
  std::string config_version;
  std::string schedule = "0 0 1 1 *";  // never due while a test runs
  std::string video_file;
  std::string unused_url;  // the peers no test reaches
  std::string arm_url;     // the arm-control server; unused_url when empty
  std::string orm_url;     // the configuration server; unused_url when empty
  std::string video_url;   // the video server; unused_url when empty
  std::string session_url; // the session manager; unused_url when empty

  std::string tunnel_url;
  bool tunnel_secure = false;
  std::string api_url;

  std::string Main() const {
    return "Server:\n  RunMode: debug\n"
           "OtaServer:\n  Addr:" + Endpoint(ota_url, ota_secure) + "\n"
           "ConfigManage:\n  ConfigPath: \"" + config_path + "\"\n  ConfigVersion: \"" + config_version +
           "\"\n  Schedule: \"" + schedule + "\"\n"
           "SyncServer:\n  SyncInnerAddr: \"" + sync_addr + "\"\n"
           "ArmServer:\n  Addr:" + Endpoint(arm_url.empty() ? unused_url : arm_url) + "\n"
           "VideoServer:\n  HeartTime: 5\n  Addr:" + Endpoint(video_url.empty() ? unused_url : video_url) +
           "\n  ConfigFile: \"" + video_file + "\"\n";
  }
  std::string Envs() const {
    return "Tunnel:\n  Addr:" + Endpoint(tunnel_url, tunnel_secure) + "\n"
           "ApiServer:\n  Addr:" + Endpoint(api_url) + "\n"
           "OrmServer:\n  Addr:" + Endpoint(orm_url.empty() ? unused_url : orm_url) + "\n"
           "SessionServer:\n  Addr:" + Endpoint(session_url.empty() ? unused_url : session_url) + "\n";
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MountNamespaceAllowed()) GTEST_SKIP() << "no mount namespace here (needs root and unshare -m)";
    gateway_.Start();
    ASSERT_NE(gateway_.port(), 0);

    config_.ota_url = ota_peer_.address();
    config_.api_url = api_peer_.address();
    config_.tunnel_url = gateway_.address();
    config_.sync_addr = LocalUrl(FreePort());
    config_.unused_url = LocalUrl(FreePort());
    config_.config_path = dir_.File("configs");
    config_.config_version = dir_.File("config-versions.yaml");
    config_.video_file = dir_.Write("video-device.json", R"({"device_id": "5f0c6d1e-2b7a-4c3e-9a41-7d2e8b6f1c90"})");
    store_ = dir_.Write("hardware-identity", std::string("hw_uuid=") + kHwUuidHex +
                                                 "\nuuid=00000000000000000000000000000000\n"
                                                 "board_type_code=1\nrobot_version_code=10\nrobot_status_code=2\n");
  }

  void TearDown() override {
    if (daemon_ != nullptr) {
      daemon_->Kill();
      if (HasFailure()) std::cerr << "---- daemon output ----\n" << daemon_->Output() << "----\n";
    }
  }

  // The daemon's options for `config`; `main` and `envs`, when given, replace the files written
  // from it, and `inside_first` runs in the daemon's namespace before it.
  DaemonProcess::Options OptionsFor(const DaemonConfig& config, const std::string& main = "",
                                    const std::string& envs = "",
                                    const std::string& inside_first = "") const {
    DaemonProcess::Options options;
    options.main_file = main.empty() ? dir_.Write("config.yaml", config.Main()) : main;
    options.envs_file = envs.empty() ? dir_.Write("envs.yaml", config.Envs()) : envs;
    options.hardware_store = store_;
    options.work_dir = dir_.path().string();
    options.inside_first = inside_first;
    return options;
  }

  // Lays the fake login program in `bin`, and gives the shell line that puts it first on the
  // daemon's PATH.
  static std::string FakeLoginFirst(const TempDir& bin) {
    std::filesystem::copy_file(SYSSERVD_FAKE_LOGIN, bin.File("login"));
    chmod(bin.File("login").c_str(), 0755);
    return "export PATH=" + bin.path().string() + ":$PATH";
  }

  // Starts the daemon on config_ with the fake login, laid in `bin`, first on its PATH, and gives
  // its first tunnel.
  std::shared_ptr<fakes::GatewayTunnel> StartWithFakeLogin(const TempDir& bin) {
    daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", FakeLoginFirst(bin)));
    if (!daemon_->started()) {
      ADD_FAILURE() << "the daemon did not start";
      return nullptr;
    }
    return AcceptTunnel();
  }

  // Starts the daemon on config_.
  void StartDaemon() {
    daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_));
    ASSERT_TRUE(daemon_->started());
  }

  // The daemon's first tunnel, after checking what it announced.
  std::shared_ptr<fakes::GatewayTunnel> AcceptTunnel() {
    std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway_.Accept(10s);
    if (tunnel == nullptr) {
      ADD_FAILURE() << "the daemon opened no tunnel";
      return nullptr;
    }
    ExpectAnnounced(*tunnel);
    return tunnel;
  }

  static void ExpectAnnounced(const fakes::GatewayTunnel& tunnel) {
    const rpc::Metadata& metadata = tunnel.robot_metadata();
    auto value = [&](const std::string& key) {
      auto it = metadata.find(key);
      return it == metadata.end() ? std::vector<std::string>{} : it->second;
    };
    EXPECT_EQ(value("hostname"), std::vector<std::string>{kHwUuidText});
    EXPECT_EQ(value("services"), std::vector<std::string>{kServices});
  }

  // A ping with `data` through `tunnel` comes back with it.
  static void ExpectPingAnswered(fakes::GatewayTunnel& tunnel, const std::string& data) {
    robot_ping::PingRequest request;
    request.set_data(data);
    robot_ping::PingResponse response;
    support::Status status = tunnel.Call("/robot_ping.RobotPingService/Ping", request, &response);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(response.data() == data);
  }

  std::map<std::string, std::string> Store() const { return testing_support::ReadKeyValues(store_); }

  TempDir dir_;
  fakes::TestGateway gateway_;
  fakes::FakeRobotOtaServer ota_;
  fakes::LocalPeer ota_peer_{&ota_};
  fakes::FakeRobotApiServer api_;
  fakes::LocalPeer api_peer_{&api_};
  DaemonConfig config_;
  std::string store_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// A gateway that serves each tunnel for `served` and then cuts it, as load balancers end streams at
// a fixed age, `cuts` times. A tunnel that carried a call, or lived 15 s, has started the back-off
// over: each time the daemon opens its next tunnel within a second of the cut, and the dial.
class GatewayCutsTest : public DaemonTest {
 protected:
  // With `ping`, each tunnel carries a ping as it opens. Gives the seconds from each cut to the next
  // tunnel in `after`.
  void CutsTunnelsServedFor(std::chrono::seconds served, int cuts, bool ping, std::vector<double>* after) {
    StartDaemon();
    std::shared_ptr<fakes::GatewayTunnel> tunnel = AcceptTunnel();
    ASSERT_NE(tunnel, nullptr);
    for (int cut = 1; cut <= cuts; ++cut) {
      if (ping) ExpectPingAnswered(*tunnel, "before cut " + std::to_string(cut));
      std::this_thread::sleep_for(served);
      tunnel->Close();
      const auto cut_at = std::chrono::steady_clock::now();
      tunnel = gateway_.Accept(60s);
      ASSERT_NE(tunnel, nullptr) << "no tunnel within a minute of cut " << cut;
      after->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_at).count());
    }
    const auto [fewest, most] = std::minmax_element(after->begin(), after->end());
    std::cout << "tunnels served for " << served.count() << " s" << (ping ? ", a ping carried in each," : "")
              << " and cut; the next tunnel came, in seconds after each cut:";
    for (double seconds : *after) std::cout << " " << seconds;
    std::cout << " (spread over " << *most - *fewest << " s)\n";
    for (size_t cut = 0; cut < after->size(); ++cut) EXPECT_LE((*after)[cut], 3.0) << "after cut " << cut + 1;
  }
};

// A user id that names no user and owns no process here, for a daemon that must count only its own
// tasks against its user's process limit.
inline uid_t UnusedUid() {
  for (uid_t uid = 61000 + static_cast<uid_t>(getpid() % 3000);; ++uid) {
    if (getpwuid(uid) != nullptr) continue;
    bool owns = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      struct stat info {};
      if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) &&
          stat(entry.path().c_str(), &info) == 0 && info.st_uid == uid) {
        owns = true;
        break;
      }
    }
    if (!owns) return uid;
  }
}

// What the daemon held at one moment, from /proc.
struct Held {
  long threads;
  long descriptors;
  long rss_kb;
};

// What the daemon holds now.
inline Held HeldBy(const DaemonProcess& daemon) {
  return Held{daemon.StatusField("Threads"), daemon.Descriptors(), daemon.StatusField("VmRSS")};
}

inline std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.rss_kb / 1024.0
             << " MB resident";
}

// The daemon's threads by name. A thread is named after the one that started it unless it names
// itself: gRPC names its own, so those named after the daemon are the daemon's (the relays' among
// them, started from the tunnel's handler threads, which the main thread starts). A call's thread
// that waits in the pool for the next call is named support::kIdleThreadName meanwhile, and after
// the thread that hands it its next call.
inline constexpr char kDaemonThreads[] = "sysservd";
inline std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names[name]++;
  }
  return names;
}

inline std::ostream& operator<<(std::ostream& out, const std::map<std::string, int>& names) {
  const char* separator = "";
  for (const auto& [name, count] : names) {
    out << separator << count << " x " << name;
    separator = ", ";
  }
  return out;
}

// Reads the daemon's thread count every 20 ms, from `start` (the count before), until Stop, which
// gives the most it saw.
class PeakThreads {
 public:
  PeakThreads(DaemonProcess& daemon, long start)
      : peak_(start), watch_([this, &daemon] {
          while (watching_) {
            peak_ = std::max(peak_.load(), daemon.StatusField("Threads"));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~PeakThreads() { Stop(); }
  long Stop() {
    watching_ = false;
    if (watch_.joinable()) watch_.join();
    return peak_;
  }

 private:
  std::atomic<bool> watching_ = true;
  std::atomic<long> peak_;
  std::thread watch_;
};

class ArmFloodTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the daemon as another user under a task limit";
    for (const char* tool : {"prlimit", "setpriv"}) {
      if (testing_support::FindProgram(tool) == tool) GTEST_SKIP() << "no " << tool << " (util-linux) on PATH";
    }
  }

  Held NowHeld() const { return HeldBy(*daemon_); }

  // A data-sync call on the daemon's local port is answered.
  void ExpectDataSyncAnswered() {
    auto sync = robot_data_sync::DataSyncService::NewStub(
        grpc::CreateChannel(config_.sync_addr, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    google::protobuf::Empty empty;
    robot_data_sync::SyncData identity;
    grpc::Status read = sync->GetHardwareInfo(&context, empty, &identity);
    EXPECT_TRUE(read.ok()) << read.error_message();
  }

  struct Opened {
    std::vector<int64_t> served;
    std::map<std::string, int> refusals;  // by status, "<code> <message up to its figures>"
    int unanswered = 0;
  };

  // Opens `calls` ArmControl calls through `tunnel` at once, and tells which of them were served: a
  // served call is greeted by the arm server through the relay, a refused one is closed. Gives up
  // on the rest once the daemon has gone, or a minute has passed.
  Opened OpenArmCalls(fakes::GatewayTunnel& tunnel, int calls) {
    std::vector<int64_t> ids;
    std::vector<revtunnel::v1::ClientToServer> opening;
    for (int i = 0; i < calls; ++i) {
      ids.push_back(tunnel.NextStreamId());
      tunnel.TrackWindow(ids.back(), true);
      opening.push_back(fakes::frames::NewStream(ids.back(), "/arm_control.ArmControlProxyServer/ArmControl"));
    }
    tunnel.SendAll(std::move(opening));
    Opened opened;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int64_t id : ids) {
      std::optional<fakes::ServerToClient> frame;
      while (!frame && std::chrono::steady_clock::now() < until && !daemon_->WaitExit(0ms)) {
        frame = tunnel.NextData(id, 1s);
      }
      if (!frame) {
        opened.unanswered++;
      } else if (frame->has_response_message()) {
        opened.served.push_back(id);
      } else if (frame->has_close_stream()) {
        const auto& status = frame->close_stream().status();
        std::string message = status.message();
        opened.refusals[std::to_string(status.code()) + " " + message.substr(0, message.find('('))]++;
      }
    }
    return opened;
  }

  static void EndCalls(fakes::GatewayTunnel& tunnel, const std::vector<int64_t>& ids) {
    std::vector<revtunnel::v1::ClientToServer> cancels;
    for (int64_t id : ids) cancels.push_back(fakes::frames::Cancel(id));
    tunnel.SendAll(std::move(cancels));
  }

  // The gateway opens `calls` ArmControl calls that never end, towards an arm server that holds
  // every stream open, at the daemon run as an unprivileged user under a limit of `task_limit`
  // tasks (as a service's task limit bounds it; root is not held to the limit). The daemon must
  // refuse what its budget cannot hold with code 8 and serve on: within the limit, answering a ping
  // through the tunnel and a data-sync call on its local port; and once the calls end, back to its
  // threads of before, with room for as many calls again.
  void Flood(int task_limit, int calls) {
    const uid_t uid = UnusedUid();
    // The daemon makes its configuration directory in here.
    ASSERT_EQ(chown(dir_.path().c_str(), uid, uid), 0);
    fakes::HoldingArmServer arm;
    fakes::LocalPeer arm_peer{&arm};
    config_.arm_url = arm_peer.address();
    DaemonProcess::Options options = OptionsFor(config_);
    options.run_as = uid;
    options.task_limit = task_limit;
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->started());
    auto tunnel = AcceptTunnel();
    ASSERT_NE(tunnel, nullptr);
    // Both ways in once, so that the threads the process keeps once it has served them (gRPC's, the
    // deadline timer) are counted before.
    ASSERT_NO_FATAL_FAILURE(ExpectPingAnswered(*tunnel, "before"));
    ASSERT_NO_FATAL_FAILURE(ExpectDataSyncAnswered());
    const Held before = NowHeld();
    std::map<std::string, int> names_before = ThreadNames(daemon_->pid());
    const int own_before = names_before[kDaemonThreads];

    // The most threads seen while the calls come in and are held (read once the watch has ended).
    PeakThreads watch(*daemon_, before.threads);
    const auto flood_start = std::chrono::steady_clock::now();
    const Opened opened = OpenArmCalls(*tunnel, calls);
    const auto flood_time = std::chrono::steady_clock::now() - flood_start;
    const Held holding = NowHeld();
    const long peak = watch.Stop();

    const int served = static_cast<int>(opened.served.size());
    std::cout << "task limit " << task_limit << ", " << calls << " calls in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count() << " ms: " << served
              << " served, " << calls - served - opened.unanswered << " refused, " << opened.unanswered
              << " unanswered\n  before: " << before << " (" << names_before << ")\n  holding: " << holding
              << " (peak " << peak << " threads)\n";
    for (const auto& [status, count] : opened.refusals) std::cout << "  refused " << count << " x: " << status << "\n";

    ASSERT_FALSE(daemon_->WaitExit(0ms).has_value()) << "the daemon died";
    EXPECT_EQ(opened.unanswered, 0);
    EXPECT_GT(served, 0);
    EXPECT_LT(served, calls);
    // Refused by the daemon's budget, before the system had to refuse a thread: within the limit
    // with room to spare for gRPC's own threads.
    for (const auto& [status, count] : opened.refusals) {
      EXPECT_TRUE(status.starts_with("8 ") && status.find("no tasks left") != std::string::npos) << status;
    }
    EXPECT_LE(peak, task_limit);
    EXPECT_TRUE(arm.WaitFor([&] { return arm.open == served; }));

    // The daemon still answers, through the tunnel and on its local port.
    ASSERT_NO_FATAL_FAILURE(ExpectPingAnswered(*tunnel, "while held"));
    ASSERT_NO_FATAL_FAILURE(ExpectDataSyncAnswered());

    // The gateway ends the calls: the relays end with them, and their threads.
    EndCalls(*tunnel, opened.served);
    EXPECT_TRUE(arm.WaitFor([&] { return arm.open == 0; }, 60s));
    // gRPC keeps what its pools grew to under the load (its executor and timer threads); the daemon's
    // own threads come back to their number before.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ThreadNames(daemon_->pid())[kDaemonThreads] > own_before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    const Held after = NowHeld();
    std::map<std::string, int> names_after = ThreadNames(daemon_->pid());
    std::cout << "  after the calls ended: " << after << " (" << names_after << ")\n";
    // At most: the count before may hold the thread of the ping above on its way back to the pool,
    // where it waits under another name.
    EXPECT_LE(names_after[kDaemonThreads], own_before);

    // What the ended calls held is given back whole: as many calls are served again (those refused
    // while the last of the ended ones were still letting go are opened once more).
    std::vector<int64_t> again;
    const auto again_until = std::chrono::steady_clock::now() + 60s;
    for (int missing = served; missing > 0 && std::chrono::steady_clock::now() < again_until;) {
      Opened reopened = OpenArmCalls(*tunnel, missing);
      again.insert(again.end(), reopened.served.begin(), reopened.served.end());
      missing -= static_cast<int>(reopened.served.size());
      if (missing > 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(static_cast<int>(again.size()), served);
    EndCalls(*tunnel, again);
    EXPECT_TRUE(arm.WaitFor([&] { return arm.open == 0; }, 60s));
  }
};

// OTA triggers through the tunnel, each with a deadline of 2 s, at an OTA server that takes Install
// and never answers. One install is asked for; every trigger's call ends by its deadline, and its
// handler with it, while that install goes on; a ping is answered right after, and the daemon's
// threads come back to their number before, the OTA server still holding the install.
class OtaTriggerTest : public DaemonTest {
 protected:
  void TriggersAtAHungOtaServer(int triggers) {
    ota_.Hold();
    StartDaemon();
    auto tunnel = AcceptTunnel();
    ASSERT_NE(tunnel, nullptr);
    // A ping with a deadline first, so that the threads the process keeps once it has served one
    // (the deadline timer) are counted before.
    const int64_t ping = tunnel->NextStreamId();
    tunnel->TrackWindow(ping, true);
    tunnel->NewStream(ping, "/robot_ping.RobotPingService/Ping", 1, 65536, {{"grpc-timeout", {"10S"}}});
    tunnel->SendMessage(ping, robot_ping::PingRequest().SerializeAsString());
    tunnel->HalfClose(ping);
    support::Status ping_end;
    ASSERT_TRUE(tunnel->ReadMessage(ping, &ping_end).has_value()) << ping_end.message();
    const Held before = HeldBy(*daemon_);
    const int own_before = ThreadNames(daemon_->pid())[kDaemonThreads];

    PeakThreads watch(*daemon_, before.threads);
    // As a gateway sends a unary call: the opening with the deadline, the empty request and the
    // half-close; all the triggers in one batch.
    std::vector<int64_t> ids;
    std::vector<revtunnel::v1::ClientToServer> frames;
    for (int i = 0; i < triggers; ++i) {
      ids.push_back(tunnel->NextStreamId());
      tunnel->TrackWindow(ids.back(), true);
      frames.push_back(fakes::frames::NewStream(ids.back(), "/robot_ota.RobotOTAService/OperationOTA", 1, 65536,
                                                {{"grpc-timeout", {"2S"}}}));
      frames.push_back(fakes::frames::Envelope(ids.back(), 0, ""));
      frames.push_back(fakes::frames::HalfClose(ids.back()));
    }
    const auto sent = std::chrono::steady_clock::now();
    tunnel->SendAll(std::move(frames));
    std::map<std::string, int> ends;  // by status, "<code> <message up to its figures>"
    int unanswered = 0;
    std::optional<std::chrono::steady_clock::duration> first_ended;
    const auto give_up = sent + 60s;  // on calls that do not end
    for (int64_t id : ids) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      std::optional<fakes::ServerToClient> frame = tunnel->NextData(id, std::max(left, 0ms));
      if (!first_ended) first_ended = std::chrono::steady_clock::now() - sent;
      if (!frame || !frame->has_close_stream()) {
        unanswered++;
        continue;
      }
      const auto& status = frame->close_stream().status();
      ends[std::to_string(status.code()) + " " + status.message().substr(0, status.message().find_first_of("0123456789"))]++;
    }
    const auto all_ended = std::chrono::steady_clock::now() - sent;
    const auto ping_start = std::chrono::steady_clock::now();
    ExpectPingAnswered(*tunnel, "right after");
    const auto ping_time = std::chrono::steady_clock::now() - ping_start;
    const Held ended = HeldBy(*daemon_);

    // The daemon's own threads come back to their number before; gRPC's keep what they grew to.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ThreadNames(daemon_->pid())[kDaemonThreads] > own_before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    const long peak = watch.Stop();
    const Held after = HeldBy(*daemon_);
    const std::map<std::string, int> names_after = ThreadNames(daemon_->pid());
    const int installs = ota_.started();

    auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
    std::cout << triggers << " triggers with 2 s deadlines at a hung OTA server: the first ended "
              << ms(*first_ended) << " ms and the last " << ms(all_ended) << " ms after they were sent, "
              << unanswered << " unanswered; a ping then took " << ms(ping_time) << " ms; " << installs
              << " Install reached the OTA server\n  before: " << before
              << "\n  peak " << peak << " threads; when the calls had ended: " << ended << "\n  after: " << after
              << " (" << names_after << ")\n";
    for (const auto& [status, count] : ends) std::cout << "  ended " << count << " x: " << status << "\n";

    EXPECT_EQ(unanswered, 0);
    // Each by its own deadline (its handler's answer when the deadline ends the call), or at once
    // when refused for the tunnel's cap on calls at once.
    for (const auto& [status, count] : ends) {
      EXPECT_TRUE(status == "2 context deadline exceeded" || status.starts_with("8 ")) << status;
    }
    EXPECT_LE(names_after.count(kDaemonThreads) ? names_after.at(kDaemonThreads) : 0, own_before);
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(ota_.WaitFinished(1, 0ms)) << "the OTA server no longer holds the install";
    EXPECT_FALSE(daemon_->WaitExit(0ms).has_value()) << "the daemon died";

    // Once the OTA server answers, triggers are answered again.
    ota_.SetResult(robot_ota_server::FAIL);
    ota_.Release();
    robot_ota::OperationOTAResp response;
    support::Status status =
        tunnel->Call("/robot_ota.RobotOTAService/OperationOTA", robot_ota::OperationOTAReq(), &response);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(response.code(), robot_ota_server::FAIL);
  }
};

// A GetHardwareInfo call to the data-sync port on a connection of its own (a channel that shares
// no connection with any other), so that the port must accept one to answer. Waiting for the
// channel to be ready, the call goes through connection attempts that fail until one is taken.
inline grpc::Status CallDataSyncOnANewConnection(const std::string& address, bool wait_for_ready = false) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = robot_data_sync::DataSyncService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext context;
  context.set_wait_for_ready(wait_for_ready);
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  robot_data_sync::SyncData identity;
  return stub->GetHardwareInfo(&context, google::protobuf::Empty(), &identity);
}

// Occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
  return count;
}

}  // namespace e2e

#endif  // SYSSERVD_TESTS_E2E_DAEMON_TEST_H_
