// The daemon binary end to end: started as a child process inside the robot's fixed paths, against
// a tunnel gateway, an OTA server and a robot API server on 127.0.0.1, with the stand-in board
// library reading a store file of the test's own.
//
// Files the daemon writes under /etc live in its mount namespace; the tests read them through
// /proc/<daemon>/root, which shows the daemon's view of the file system, so the host's /etc is
// never touched and nothing has to run inside the namespace but the daemon itself.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_data_sync.grpc.pb.h"
#include "cloud/robot_ota.pb.h"
#include "cloud/robot_ping.pb.h"
#include "cloud/robot_pty.pb.h"
#include "cloud/robot_stream_video.pb.h"
#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "e2e/daemon_process.h"
#include "fakes/client_frames.h"
#include "fakes/large_reply_peer.h"
#include "fakes/local_peer.h"
#include "fakes/operate_config_server.h"
#include "fakes/relay_peers.h"
#include "fakes/robot_api_server.h"
#include "fakes/robot_ota_server.h"
#include "fakes/test_gateway.h"
#include "fakes/tls_listener.h"
#include "support/call_costs.h"
#include "support/call_without_request.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/generic_unary_call.h"
#include "support/raw_http2_client.h"
#include "support/test_files.h"
#include "support/test_tls.h"
#include "support/threads.h"
#include "utils/service_version.pb.h"

namespace e2e {
namespace {

using fakes::FreePort;
using support::Code;
using testing_support::ReadFile;
using testing_support::TempDir;

constexpr char kHwUuidHex[] = "3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d";
constexpr char kHwUuidText[] = "3d1f0a9c-7b2e-4f6a-8c5d-9e0b1a2f3c4d";
constexpr char kServices[] =
    R"({"arm_control.ArmControlProxyServer":"20250506212000",)"
    R"("robot_config_manage.RobotConfigManageService":"20240322102000",)"
    R"("robot_ota.RobotOTAService":"20240226192000",)"
    R"("robot_ping.RobotPingService":"20240129212000",)"
    R"("robot_pty.PtyService":"20240129212000",)"
    R"("robot_stream_video.StreamVideoService":"20250714212000"})";

std::string Endpoint(const std::string& url, bool secure = false) {
  return "\n    Url: \"" + url + "\"\n    IsSecure: " + (secure ? "true" : "false");
}

std::string LocalUrl(int port) { return "127.0.0.1:" + std::to_string(port); }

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

TEST_F(DaemonTest, AnnouncesItselfAndAnswersThroughTheTunnel) {
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);

  struct PingCase {
    const char* name;
    std::string data;
  };
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 >> 3);
  for (const PingCase& c : {PingCase{"empty", ""}, PingCase{"text", "hello robot"}, PingCase{"1 MiB", binary}}) {
    SCOPED_TRACE(c.name);
    ExpectPingAnswered(*tunnel, c.data);
  }

  google::protobuf::Empty empty;
  utils::ServiceVersion version;
  support::Status status = tunnel->Call("/robot_ping.RobotPingService/GetVersion", empty, &version);
  EXPECT_EQ(status.code(), Code::kUnimplemented);
  EXPECT_EQ(status.message(), "method GetVersion not implemented");

  status = tunnel->Call("/robot_pty.PtyService/GetVersion", empty, &version);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(version.version(), "20240129212000");
}

TEST_F(DaemonTest, OtaTriggerReportsTheOtaServersAnswer) {
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);

  struct OtaCase {
    const char* name;
    int installed;  // what the OTA server answers; -1: the server is down
    Code code;
    robot_ota_server::InstallRetCode reply;
  };
  const OtaCase cases[] = {
      {"success", robot_ota_server::SUCCESS, Code::kOk, robot_ota_server::SUCCESS},
      {"fail", robot_ota_server::FAIL, Code::kOk, robot_ota_server::FAIL},
      {"undefined result 7", 7, Code::kOk, robot_ota_server::FAIL},
      {"server down", -1, Code::kUnavailable, robot_ota_server::SUCCESS},
  };
  int calls = 0;
  for (const OtaCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed < 0) {
      ota_peer_.Shutdown();
    } else {
      ota_.SetResult(c.installed);
    }
    robot_ota::OperationOTAReq request;
    robot_ota::OperationOTAResp response;
    support::Status status = tunnel->Call("/robot_ota.RobotOTAService/OperationOTA", request, &response);
    EXPECT_EQ(status.code(), c.code) << status.message();
    if (status.ok()) {
      EXPECT_EQ(response.code(), c.reply);
      EXPECT_TRUE(ota_.WaitFinished(++calls, 1s));
    }
  }
  // The daemon's own log says why the OTA server could not be reached.
  EXPECT_TRUE(daemon_->AwaitOutput("[ERROR] OtaServer (" + config_.ota_url + ") unavailable: ")) << daemon_->Output();
}

TEST_F(DaemonTest, ActivatesAndMigratesThroughTheLocalService) {
  const std::string host_env_before = ReadFile("/etc/veltrane/device-env");
  robot_api_server::GetBoardInfoResp board_info;
  const std::string device_id("\x5f\x0c\x6d\x1e\x2b\x7a\x4c\x3e\x9a\x41\x7d\x2e\x8b\x6f\x1c\x90", 16);
  board_info.mutable_deviceid()->set_uuid(device_id);
  api_.SetReply(board_info);
  StartDaemon();

  auto stub = robot_data_sync::DataSyncService::NewStub(
      grpc::CreateChannel(config_.sync_addr, grpc::InsecureChannelCredentials()));
  auto call = [](auto method) {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);  // the daemon may not be listening yet
    // Only a bound against hanging: a sanitized daemon on a loaded machine starts slowly.
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    return method(&context);
  };

  google::protobuf::Empty empty;
  grpc::Status activated = call([&](grpc::ClientContext* context) { return stub->Activate(context, empty, &empty); });
  ASSERT_TRUE(activated.ok()) << activated.error_message();
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].boardid().uuid(), std::string("\x3d\x1f\x0a\x9c\x7b\x2e\x4f\x6a\x8c\x5d\x9e\x0b\x1a\x2f\x3c\x4d", 16));
  EXPECT_EQ(Store()["uuid"], "5f0c6d1e2b7a4c3e9a417d2e8b6f1c90");

  struct MigrateCase {
    int status;
    const char* error;     // "" when the call succeeds
    const char* env_file;  // the device-env file afterwards
  };
  const MigrateCase cases[] = {
      {3, "", "QA"},
      {5, "envStatus is not valid", "QA"},  // stored, but no name: the file keeps the last one
      {7, "", "STAGING1"},
  };
  for (const MigrateCase& c : cases) {
    SCOPED_TRACE(c.status);
    robot_data_sync::MigrateEnvReq request;
    request.set_envstatus(static_cast<device_info::RobotStatusEnum>(c.status));
    grpc::Status migrated =
        call([&](grpc::ClientContext* context) { return stub->MigrateEnv(context, request, &empty); });
    EXPECT_EQ(migrated.error_message(), c.error);
    EXPECT_EQ(Store()["robot_status_code"], std::to_string(c.status));
    EXPECT_EQ(ReadFile(daemon_->PathInside("/etc/veltrane/device-env")), c.env_file);
  }

  robot_data_sync::SyncData identity;
  grpc::Status read =
      call([&](grpc::ClientContext* context) { return stub->GetHardwareInfo(context, empty, &identity); });
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(identity.deviceid().uuid(), device_id);
  EXPECT_EQ(identity.envstatus(), 7);

  // The host's own file is not the one written.
  EXPECT_EQ(ReadFile("/etc/veltrane/device-env"), host_env_before);
}

// A board-identity library that cannot give the board id: activation fails before it asks the
// robot API server (which would take the zero UUID for a board) and writes nothing, while the
// hardware report goes on with the zero UUID.
TEST_F(DaemonTest, ActivationNeedsABoardIdItCouldRead) {
  store_ = dir_.Write("hardware-identity", "uuid=00112233445566778899aabbccddeeff\nboard_type_code=1\n");
  robot_api_server::GetBoardInfoResp board_info;  // a server that answers for any board
  board_info.mutable_deviceid()->set_uuid(std::string(16, '\x11'));
  api_.SetReply(board_info);
  StartDaemon();

  auto stub = robot_data_sync::DataSyncService::NewStub(
      grpc::CreateChannel(config_.sync_addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_wait_for_ready(true);  // the daemon may not be listening yet
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  google::protobuf::Empty empty;
  grpc::Status activated = stub->Activate(&context, empty, &empty);
  EXPECT_EQ(activated.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(activated.error_message(), "board id unreadable, not activated: invalid UUID (got 0 bytes)");
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_EQ(Store()["uuid"], "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(daemon_->AwaitOutput("[ERROR] board id unreadable, not activated: invalid UUID (got 0 bytes)"))
      << daemon_->Output();

  grpc::ClientContext read_context;
  read_context.set_deadline(std::chrono::system_clock::now() + 60s);
  robot_data_sync::SyncData identity;
  grpc::Status read = stub->GetHardwareInfo(&read_context, empty, &identity);
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(identity.boardid().uuid(), std::string(16, '\0'));
  EXPECT_EQ(identity.deviceid().uuid(),
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
}

TEST_F(DaemonTest, RedialsAndAnnouncesAgainWhenTheTunnelEnds) {
  StartDaemon();
  auto first = AcceptTunnel();
  ASSERT_NE(first, nullptr);

  // The gateway ends the tunnel; then the gateway itself goes away and comes back on its port.
  first->Close();
  ASSERT_TRUE(first->WaitEnded());
  auto second = AcceptTunnel();
  ASSERT_NE(second, nullptr);

  const int port = gateway_.port();
  gateway_.Shutdown();
  ASSERT_TRUE(second->WaitEnded());
  fakes::TestGateway restarted;
  restarted.Start(port);
  ASSERT_EQ(restarted.port(), port);
  auto third = restarted.Accept(10s);
  ASSERT_NE(third, nullptr) << "the daemon did not come back to the restarted gateway";
  ExpectAnnounced(*third);
  ExpectPingAnswered(*third, "again");
  daemon_->Kill();  // before `restarted` goes
}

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

TEST_F(GatewayCutsTest, EachCutTunnelThatCarriedACallIsOpenedAgainAtOnce) {
  std::vector<double> after;
  CutsTunnelsServedFor(2s, 7, /*ping=*/true, &after);
}

// Tunnels of 20 s that carry no call, eight cuts: a measurement, run by hand
// (--gtest_also_run_disabled_tests). The dials after the cuts come at moments spread over a second.
TEST_F(GatewayCutsTest, DISABLED_TwentySecondTunnelsCutEightTimes) {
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

TEST_F(DaemonTest, DISABLED_AGatewayRefusingEveryTunnelForTwoMinutes) {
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

// A TLS gateway whose certificate names another host than the one dialled: the daemon retries
// for ever, and its log says why once.
TEST_F(DaemonTest, SaysOnceWhyTheTunnelCannotConnect) {
  testing_support::TestAuthority authority;
  fakes::TlsListener gateway(authority.Issue("gateway.example"));
  config_.tunnel_url = gateway.address();
  config_.tunnel_secure = true;
  const std::string ca = dir_.Write("test-ca.pem", authority.certificate_pem());
  daemon_ = std::make_unique<DaemonProcess>(
      OptionsFor(config_, "", "", "cp " + ca + " /etc/ssl/certs/ca-certificates.crt"));
  ASSERT_TRUE(daemon_->started());

  // gRPC's back-off: the third attempt comes about 2.6 s after the first.
  ASSERT_TRUE(gateway.AwaitConnections(3));
  const std::string line = "[ERROR] Tunnel (" + gateway.address() +
                           ") unavailable: failed to connect to all addresses; last error: UNKNOWN: ipv4:" +
                           gateway.address() + ": Peer name 127.0.0.1 is not in peer certificate ";
  ASSERT_TRUE(daemon_->AwaitOutput(line)) << daemon_->Output();
  const std::string output = daemon_->Output();
  EXPECT_EQ(output.find(line), output.rfind(line)) << output;
  EXPECT_EQ(output.find(" unavailable: "), output.rfind(" unavailable: ")) << output;
}

// True once `path` has been opened `times` times from now on (false if that takes ten seconds).
bool AwaitOpens(const std::string& path, int times) {
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) {
    if (watch >= 0) close(watch);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  int opened = 0;
  while (opened < times) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{watch, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    alignas(inotify_event) char events[4096];
    ssize_t n = read(watch, events, sizeof(events));
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      opened += (event->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  return opened >= times;
}

// A CA bundle the tunnel cannot load fails every pass at once: the daemon says so once, not once a
// pass. (A bundle without a certificate, which each pass opens, so that the passes can be counted.)
TEST_F(DaemonTest, SaysOnceThatTheTunnelsCaBundleCannotBeLoaded) {
  config_.tunnel_secure = true;
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string unusable = dir_.Write("no-certificate.pem", "not a certificate\n");
  daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", "cp " + unusable + " " + bundle));
  ASSERT_TRUE(daemon_->started());

  const std::string line =
      "[ERROR] TunnelServer error:  unable to load ca-certificates: credentials: failed to append certificates ";
  ASSERT_TRUE(daemon_->AwaitOutput(line)) << daemon_->Output();
  ASSERT_TRUE(AwaitOpens(daemon_->PathInside(bundle), 2)) << "no two more passes";
  const std::string output = daemon_->Output();
  EXPECT_EQ(output.find("TunnelServer error:"), output.rfind("TunnelServer error:")) << output;
}

// Standard error a pipe whose reader has gone (as under `sysservd ... 2>&1 | head` once head has
// ended): every log line fails to be written, and the daemon goes on serving.
TEST_F(DaemonTest, StandardErrorWithoutAReaderDoesNotEndTheDaemon) {
  const std::string fifo = dir_.File("stderr-fifo");
  // Open the fifo both ways, open its writing end, then close the reading one: fd 2 is left a pipe
  // that nobody reads, before the daemon writes anything.
  const std::string inside_first = "mkfifo " + fifo + " && exec 5<>" + fifo + " 6>" + fifo +
                                    " 5>&- 2>&6 6>&-";
  daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", inside_first));
  ASSERT_TRUE(daemon_->started());
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr) << "exit status " << daemon_->WaitExit(0ms).value_or(0);
  ExpectPingAnswered(*tunnel, "still here");
  EXPECT_FALSE(daemon_->WaitExit(0ms).has_value());
}

TEST_F(DaemonTest, StartUpFailuresEndTheProcessWithTheirFatalLine) {
  const std::string ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
  struct FatalCase {
    const char* name;
    std::function<void(DaemonConfig&, std::string& main, std::string& envs)> change;
    std::string inside_first;      // shell commands in the daemon's namespace before it starts
    std::vector<std::string> lines;  // in the output, the last as the fatal line
  };
  const FatalCase cases[] = {
      {"main file missing",
       [&](DaemonConfig&, std::string& main, std::string&) { main = dir_.File("no-such.yaml"); },
       "",
       {"[FATAL] read config file fail :"}},
      {"main file is a directory",
       [&](DaemonConfig&, std::string& main, std::string&) { main = dir_.path().string(); },
       "",
       {"[FATAL] read config file fail :"}},
      {"main file not YAML",
       [&](DaemonConfig&, std::string& main, std::string&) { main = dir_.Write("bad.yaml", "Server: [unclosed\n"); },
       "",
       {"[FATAL] unmarshal config file fail :"}},
      {"main file value of the wrong type",
       [&](DaemonConfig&, std::string& main, std::string&) {
         main = dir_.Write("bad.yaml", "VideoServer:\n  HeartTime: often\n");
       },
       "",
       {"[FATAL] unmarshal config file fail :"}},
      {"both environment files missing", nullptr, "rm /opt/veltrane/envs_config/domain-name.yaml",
       {"[ERROR] envs config file is not exist, use default envs config TEST :",
        "[FATAL] read envs config file fail :"}},
      {"environment file not YAML",
       [&](DaemonConfig&, std::string&, std::string& envs) { envs = dir_.Write("bad-envs.yaml", "Tunnel: {Addr\n"); },
       "",
       {"[FATAL] unmarshal envs config file fail :"}},
      {"secure endpoint without a CA bundle",
       [&](DaemonConfig& config, std::string&, std::string&) { config.ota_secure = true; }, "rm -f " + ca_bundle,
       {"[ERROR] net.Connect err: ", "[FATAL] setup client error: "}},
      {"schedule not a cron expression",
       [&](DaemonConfig& config, std::string&, std::string&) { config.schedule = "every so often"; },
       "",
       {"[FATAL] Cron addFunc error: "}},
      {"empty schedule", [&](DaemonConfig& config, std::string&, std::string&) { config.schedule = ""; }, "",
       {"[FATAL] Cron addFunc error: "}},
      {"schedule that never fires",
       [&](DaemonConfig& config, std::string&, std::string&) { config.schedule = "0 0 30 2 *"; },
       "",
       {"[FATAL] Cron addFunc error: schedule never fires: no date matches its day and month fields: 0 0 30 2 *"}},
      {"empty configuration directory",
       [&](DaemonConfig& config, std::string&, std::string&) { config.config_path = ""; },
       "",
       {"[FATAL] config directory error: ConfigManage.ConfigPath is empty"}},
      {"main file without end",
       [&](DaemonConfig&, std::string& main, std::string&) { main = "/dev/zero"; },
       "",
       {"[FATAL] read config file fail :read /dev/zero: more than 1048576 bytes, the most this "
        "file may hold"}},
      {"environment file without end", nullptr,
       "ln -sf /dev/zero /opt/veltrane/envs_config/domain-name.yaml",
       {"[FATAL] read envs config file fail :read /opt/veltrane/envs_config/domain-name.yaml: "
        "more than 1048576 bytes, the most this file may hold"}},
      {"empty environment file",
       [&](DaemonConfig&, std::string&, std::string& envs) { envs = dir_.Write("empty-envs.yaml", ""); },
       "",
       {"[FATAL] tunnel address error: Tunnel.Addr.Url is empty: the environment file names no "
        "tunnel gateway to dial"}},
      {"empty tunnel address",
       [&](DaemonConfig& config, std::string&, std::string&) { config.tunnel_url = ""; },
       "",
       {"[FATAL] tunnel address error: Tunnel.Addr.Url is empty: the environment file names no "
        "tunnel gateway to dial"}},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonConfig config = config_;
    std::string main, envs;
    if (c.change) c.change(config, main, envs);
    DaemonProcess daemon(OptionsFor(config, main, envs, c.inside_first));
    ASSERT_TRUE(daemon.started());
    std::optional<int> status = daemon.WaitExit(10s);
    std::string output = daemon.Output();
    EXPECT_EQ(status, 1) << output;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = output.find(line, at);
      EXPECT_NE(at, std::string::npos) << "no \"" << line << "\" in order in:\n" << output;
      if (at == std::string::npos) break;
    }
    if (at != std::string::npos) {
      // The fatal line is the last thing written.
      EXPECT_EQ(output.find('\n', at), output.size() - 1) << output;
    }
  }
  // What the namespace did to /etc stayed in it.
  EXPECT_TRUE(std::filesystem::exists(ca_bundle));
}

// A version file without end (a character device at its path, which the sync writes through):
// every scheduled run reads no more of it than a version file may hold and says so, and the daemon
// serves on.
TEST_F(DaemonTest, ScheduledRunsReadNoMoreOfAVersionFileThanItMayHold) {
  fakes::OperateConfigServer configs;
  fakes::LocalPeer configs_peer{&configs};
  config_.orm_url = configs_peer.address();
  config_.config_version = "/dev/zero";
  config_.schedule = "@every 1s";
  StartDaemon();
  const std::string refused = "[ERROR] read versionFile err:  read /dev/zero: more than 33554432 "
                              "bytes, the most this file may hold";
  auto runs = [&] {
    const std::string output = daemon_->Output();
    int count = 0;
    for (size_t at = output.find(refused); at != std::string::npos; at = output.find(refused, at + 1)) {
      count++;
    }
    return count;
  };
  for (int run = 1; run <= 3; ++run) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (runs() < run && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_GE(runs(), run) << daemon_->Output();
  }
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  ExpectPingAnswered(*tunnel, "after the runs");
  std::cout << runs() << " runs refused the version file; the daemon's resident memory "
            << daemon_->StatusField("VmRSS") << " KiB, at most " << daemon_->StatusField("VmHWM")
            << " KiB\n";
}

// The child of `parent` that runs the program `name` (as /proc shows its command name), waiting
// up to ten seconds for one.
std::optional<pid_t> AwaitChild(pid_t parent, const std::string& name) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (!std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
      std::string stat = ReadFile(entry.path().string() + "/stat");
      size_t close = stat.rfind(')');
      int parent_of = 0;
      if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &parent_of) != 1) {
        continue;
      }
      if (parent_of == parent && stat.find("(" + name + ")") != std::string::npos) return std::stoi(pid);
    }
  }
  return std::nullopt;
}

// The state letter of process `pid` ('Z' for a zombie), or 0 once it has gone.
char ProcessState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A login starts clean, whatever the daemon was started with: descriptors its launcher left open
// (7, 9, 10 and 251) are not passed on, and the login runs under the soft open-file limit the
// daemon started with (1024), not the one it raised for itself.
TEST_F(DaemonTest, ALoginHoldsItsTerminalAloneUnderTheLimitTheDaemonStartedWith) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max <= 1024) GTEST_SKIP() << "no hard open-file limit above 1024 to raise to";
  TempDir bin;
  const std::string login = bin.Write("login", "#!/bin/sh\nexec sleep 600\n");
  chmod(login.c_str(), 0755);
  // dash opens no descriptor past 9: bash opens the rest and execs the daemon.
  const std::string launcher = "ulimit -S -n 1024 && export PATH=" + bin.path().string() +
                               ":$PATH && exec 7</dev/null 9</dev/null && exec bash -c "
                               "'exec 10</dev/null 251</dev/null; exec \"$0\" \"$@\"' \"$0\" \"$@\"";
  daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", launcher));
  ASSERT_TRUE(daemon_->started());
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  // The daemon holds what it was started with, under the limit it raised.
  const std::string daemon_held = testing_support::DescriptorsAndLimitOf(daemon_->pid());
  const std::string daemon_fds = daemon_held.substr(0, daemon_held.find(" limit ")) + " ";
  for (int fd : {7, 9, 10, 251}) {
    EXPECT_NE(daemon_fds.find(" " + std::to_string(fd) + " "), std::string::npos) << daemon_held;
  }
  EXPECT_TRUE(daemon_held.ends_with(" limit " + std::to_string(files.rlim_max))) << daemon_held;

  robot_pty::CreateSessionsResponse created;
  support::Status status =
      tunnel->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created);
  ASSERT_TRUE(status.ok()) << status.message();
  // The login is the daemon's child that runs sleep.
  std::optional<pid_t> started = AwaitChild(daemon_->pid(), "sleep");
  ASSERT_TRUE(started.has_value()) << "no login started";
  ASSERT_TRUE(testing_support::AwaitAsleep(*started));
  const std::string login_held = testing_support::DescriptorsAndLimitOf(*started);
  EXPECT_EQ(login_held, "fds 0 1 2 limit 1024");
  std::cout << "the daemon: " << daemon_held << "; its login: " << login_held << "\n";
}

// The cloud cancels an attach while the login, which writes without pause and reads no input, has
// not taken the input sent to it: the session is still listed, its login runs on, and a new attach
// reads the login's output.
TEST_F(DaemonTest, ACancelledAttachWithInputPendingLeavesItsSession) {
  TempDir bin;
  auto tunnel = StartWithFakeLogin(bin);
  ASSERT_NE(tunnel, nullptr);
  robot_pty::CreateSessionsResponse created;
  support::Status status =
      tunnel->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created);
  ASSERT_TRUE(status.ok()) << status.message();
  std::optional<pid_t> login = AwaitChild(daemon_->pid(), "login");
  ASSERT_TRUE(login.has_value()) << "no login started";

  auto send = [&](int64_t id, robot_pty::PtyMsg::MsgType type, const std::string& data) {
    robot_pty::PtyMsg message;
    message.set_type(type);
    if (type == robot_pty::PtyMsg::ATTACH) *message.mutable_sessionid() = created.sessionid();
    else message.set_data(data);
    tunnel->SendMessage(id, message.SerializeAsString());
  };
  auto attach = [&] {
    const int64_t id = tunnel->NextStreamId();
    tunnel->NewStream(id, "/robot_pty.PtyService/AttachSession");
    send(id, robot_pty::PtyMsg::ATTACH, "");
    return id;
  };
  // Whether the attach on `id` shows `text` in the login's output.
  auto shows = [&](int64_t id, const std::string& text) {
    std::string output;
    support::Status end;
    while (output.find(text) == std::string::npos) {
      std::optional<std::string> bytes = tunnel->ReadMessage(id, &end, 10s);
      if (!bytes) {
        ADD_FAILURE() << "the attach ended with \"" << end.message() << "\" before \"" << text
                      << "\" came; it had: " << output;
        return false;
      }
      robot_pty::PtyMsg message;
      message.ParseFromString(*bytes);
      output += message.data();
    }
    return true;
  };

  const int64_t cancelled = attach();
  send(cancelled, robot_pty::PtyMsg::DATA, "flood\n");
  ASSERT_TRUE(shows(cancelled, "flood flood"));
  // Lines in one message, within the window the robot grants, of which the terminal takes about
  // 20 KB: once its echo shows that the message reaches the terminal, the rest of it waits there.
  std::string lines;
  for (int i = 0; i < 48; ++i) lines += std::string(999, '#') + "\n";
  send(cancelled, robot_pty::PtyMsg::DATA, lines);
  ASSERT_TRUE(shows(cancelled, "#"));
  const auto cancel_time = std::chrono::steady_clock::now();
  tunnel->Cancel(cancelled);
  ASSERT_TRUE(daemon_->AwaitOutput("Input or Output exit"));

  const int64_t next = attach();
  EXPECT_TRUE(shows(next, "flood flood"));
  const auto read_time = std::chrono::steady_clock::now();
  robot_pty::ListSessionsResponse listed;
  status = tunnel->Call("/robot_pty.PtyService/ListSessions", google::protobuf::Empty(), &listed);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(listed.activesessions_size(), 1);
  EXPECT_EQ(listed.activesessions(0).sessionid().uuid(), created.sessionid().uuid());
  const char state = ProcessState(*login);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the login has gone";

  const std::string output = daemon_->Output();
  const size_t dropped = output.find("Input dropped: ");
  ASSERT_NE(dropped, std::string::npos) << output;
  EXPECT_EQ(output.find(") Closed"), std::string::npos) << output;
  std::cout << "a message of " << lines.size() << " bytes sent, then cancelled; the daemon: \""
            << output.substr(dropped, output.find('\n', dropped) - dropped) << "\"; the next attach read the "
            << "login's output " << std::chrono::duration_cast<std::chrono::milliseconds>(read_time - cancel_time).count()
            << " ms after the cancel; sessions listed: " << listed.activesessions_size() << "; login " << *login
            << " state " << state << "\n";
}

// A user id that names no user and owns no process here, for a daemon that must count only its own
// tasks against its user's process limit.
uid_t UnusedUid() {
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
Held HeldBy(const DaemonProcess& daemon) {
  return Held{daemon.StatusField("Threads"), daemon.Descriptors(), daemon.StatusField("VmRSS")};
}

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.rss_kb / 1024.0
             << " MB resident";
}

// The daemon's threads by name. A thread is named after the one that started it unless it names
// itself: gRPC names its own, so those named after the daemon are the daemon's (the relays' among
// them, started from the tunnel's handler threads, which the main thread starts). A call's thread
// that waits in the pool for the next call is named support::kIdleThreadName meanwhile, and after
// the thread that hands it its next call.
constexpr char kDaemonThreads[] = "sysservd";
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names[name]++;
  }
  return names;
}

std::ostream& operator<<(std::ostream& out, const std::map<std::string, int>& names) {
  const char* separator = "";
  for (const auto& [name, count] : names) {
    out << separator << count << " x " << name;
    separator = ", ";
  }
  return out;
}

// The cloud closes each video stream soon after its open, while the video server is still opening
// it: right after, with a server that takes 0.3 s to open, and 1 s after, with one that takes 3 s.
// Every stream the video server opened is closed there once, and every cloud call is answered. The
// close reaches the video server after the open has ended there: the stand-in, which carries out
// an open even when its caller gives up, never has to hold a close back for an open under way.
TEST_F(DaemonTest, AVideoStreamClosedWhileItOpensIsClosedAtTheVideoServer) {
  fakes::FakeVideoServer video;
  fakes::FakeSessionManager sessions;
  fakes::LocalPeer peers{&video, &sessions};
  config_.video_url = peers.address();
  config_.session_url = peers.address();
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);

  struct Case {
    std::chrono::milliseconds open_time;
    std::chrono::milliseconds close_after;  // the open's answer
    int rounds;
  };
  const Case cases[] = {{300ms, 0ms, 20}, {3s, 1s, 3}};
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.open_time.count()) + " ms to open");
    const int closes_during_open = video.Locked([&] {
      video.open_time = c.open_time;
      return video.closes_during_open;
    });
    std::vector<std::string> ids;
    int answered = 0;
    std::chrono::steady_clock::duration longest_close{0};
    for (int i = 0; i < c.rounds; ++i) {
      const std::string number = std::to_string(++session);
      ids.push_back("6f1c2a9e-3b4d-4e5f-8a7b-" + std::string(12 - number.size(), '0') + number);
      robot_stream_video::OpenStreamVideoReq open;
      open.set_sessionid(ids.back());
      open.set_token("0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");
      robot_stream_video::OpenStreamVideoResp opened;
      support::Status status = tunnel->Call("/robot_stream_video.StreamVideoService/OpenStreamVideo", open, &opened);
      EXPECT_TRUE(status.ok()) << status.message();
      answered += status.ok() ? 1 : 0;
      std::this_thread::sleep_for(c.close_after);
      robot_stream_video::CloseStreamVideoReq close;
      close.set_sessionid(open.sessionid());
      close.set_token(open.token());
      google::protobuf::Empty empty;
      const auto asked = std::chrono::steady_clock::now();
      status = tunnel->Call("/robot_stream_video.StreamVideoService/CloseStreamVideo", close, &empty);
      longest_close = std::max(longest_close, std::chrono::steady_clock::now() - asked);
      EXPECT_TRUE(status.ok()) << status.message();
      answered += status.ok() ? 1 : 0;
    }

    // Once every stream the video server opened is closed and no open is under way: each session
    // it was asked to open is closed there once. A session whose open the close cut short before
    // it went out may be closed all the same, once.
    auto count = [&](const std::string& id, const auto& calls) {
      return std::ranges::count_if(calls, [&](const auto& call) { return call.sessionid() == id; });
    };
    auto settled = [&] {
      if (!video.opening.empty()) return false;
      for (const std::string& id : ids) {
        if (count(id, video.opens) > count(id, video.closes) || video.streams.contains(id)) return false;
      }
      return true;
    };
    EXPECT_TRUE(video.WaitFor(settled, 30s));
    video.Locked([&] {
      int opened = 0, closed = 0, closed_unopened = 0, left_open = 0;
      for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_LE(count(id, video.opens), 1);
        EXPECT_LE(count(id, video.closes), 1);
        if (count(id, video.opens) > 0) {
          EXPECT_EQ(count(id, video.closes), 1) << "opened and not closed";
        }
        EXPECT_FALSE(video.streams.contains(id)) << "left open at the video server";
        opened += count(id, video.opens) > 0 ? 1 : 0;
        closed += count(id, video.opens) > 0 && count(id, video.closes) > 0 ? 1 : 0;
        closed_unopened += count(id, video.opens) == 0 && count(id, video.closes) > 0 ? 1 : 0;
        left_open += video.streams.contains(id) ? 1 : 0;
      }
      std::cout << c.rounds << " rounds, open in " << c.open_time.count() << " ms, close "
                << c.close_after.count() << " ms after its answer: " << answered << " of " << 2 * c.rounds
                << " cloud calls answered, the slowest close in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(longest_close).count()
                << " ms; the video server opened " << opened << " streams, " << closed << " of them closed once, "
                << video.closes_during_open - closes_during_open << " closes came while their open was under way, "
                << closed_unopened << " closed that it was never asked to open, " << left_open << " left open\n";
    });
    EXPECT_EQ(answered, 2 * c.rounds);
    EXPECT_EQ(video.Locked([&] { return video.closes_during_open; }), closes_during_open);
  }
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

// The same as the full run below, at a smaller task limit so that CI runs it in seconds.
TEST_F(ArmFloodTest, CallsBeyondTheTaskBudgetAreRefusedAndTheDaemonServesOn) { Flood(1024, 600); }

// systemd's default task limit of a service and 3,000 calls: a measurement, run by hand
// (--gtest_also_run_disabled_tests); it takes too long for CI.
TEST_F(ArmFloodTest, DISABLED_AtTheDefaultTaskLimitOfAService) { Flood(4915, 3000); }

// An OTA server stopped (SIGSTOP) while it holds an install: the keepalive of its connection fails
// the install, and the trigger with it, within a minute; once it runs again, the next trigger's
// install succeeds. The OTA server is a process of its own, holding each install for 2 s.
TEST_F(DaemonTest, AnInstallAtAStoppedOtaServerFailsAndTheNextSucceeds) {
  const int port = FreePort();
  const std::string said = dir_.File("ota-server.out");
  const pid_t server = testing_support::Spawn(
      {SYSSERVD_FAKE_OTA_SERVER, "--port", std::to_string(port), "--hold-ms", "2000"}, {}, said);
  ASSERT_GT(server, 0);
  std::unique_ptr<const pid_t, void (*)(const pid_t*)> reap(&server, [](const pid_t* pid) {
    testing_support::KillGroupAndReap(*pid);
  });
  auto await_said = [&](const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(said).find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  ASSERT_TRUE(await_said("listening")) << ReadFile(said);
  config_.ota_url = LocalUrl(port);
  StartDaemon();
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);

  auto trigger = [&] {
    robot_ota::OperationOTAResp response;
    support::Status status = tunnel->Call("/robot_ota.RobotOTAService/OperationOTA", robot_ota::OperationOTAReq(),
                                          &response, 1, 120s);
    return status.ok() ? support::Result<robot_ota::OperationOTAResp>(response)
                       : support::Result<robot_ota::OperationOTAResp>(status);
  };
  auto first = std::async(std::launch::async, trigger);
  ASSERT_TRUE(await_said("install 1 started")) << ReadFile(said);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const bool ended = first.wait_for(90s) == std::future_status::ready;
  const auto failed_after = std::chrono::steady_clock::now() - stopped;
  ASSERT_EQ(kill(server, SIGCONT), 0);
  ASSERT_TRUE(ended) << "the trigger was not answered within 90 s of the stop";
  const support::Result<robot_ota::OperationOTAResp> failed = first.get();
  ASSERT_FALSE(failed.ok()) << "code " << failed->code();
  std::cout << "the install at the stopped OTA server failed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count()
            << " ms after the stop: " << failed.status().message() << "\n";
  EXPECT_EQ(failed.status().code(), Code::kUnavailable) << failed.status().message();
  EXPECT_LE(failed_after, 60s);

  const auto again = std::chrono::steady_clock::now();
  const support::Result<robot_ota::OperationOTAResp> next = trigger();
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->code(), robot_ota_server::SUCCESS);
  EXPECT_TRUE(await_said("install 2 started")) << ReadFile(said);
  std::cout << "the next trigger's install succeeded after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again).count()
            << " ms (the OTA server holds each for 2000 ms)\n";
}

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

TEST_F(OtaTriggerTest, TriggersAtAHungOtaServerEndWithTheirCalls) { TriggersAtAHungOtaServer(50); }

// More triggers than a tunnel serves at once: a measurement, run by hand
// (--gtest_also_run_disabled_tests).
TEST_F(OtaTriggerTest, DISABLED_TwoThousandOneHundredTriggers) { TriggersAtAHungOtaServer(2100); }

// A control group of its own whose task limit (pids.max) is `limit`, as a service's TasksMax puts
// the daemon under one: made on cgroup v1's pids hierarchy, or on cgroup v2 where the pids
// controller is given to children; removed when the object goes, once its processes have ended.
class TaskLimitGroup {
 public:
  // Null where none can be made here (not root, no pids controller).
  static std::unique_ptr<TaskLimitGroup> Make(int limit) {
    static int made = 0;
    const std::string name = "sysservd-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    std::string root;
    if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      root = "/sys/fs/cgroup/pids";
    } else if (ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
      root = "/sys/fs/cgroup";
    } else {
      return nullptr;
    }
    std::unique_ptr<TaskLimitGroup> group(new TaskLimitGroup(root + "/" + name));
    std::error_code error;
    if (!std::filesystem::create_directory(group->path_, error)) return nullptr;
    group->made_ = true;
    std::ofstream(group->path_ + "/pids.max") << limit << std::flush;
    if (ReadFile(group->path_ + "/pids.max") != std::to_string(limit) + "\n") return nullptr;
    return group;
  }

  ~TaskLimitGroup() {
    if (!made_) return;
    // What still runs in it (a test that stopped half-way) ends with it; a process killed a moment
    // ago may not have left the group yet.
    std::istringstream procs(ReadFile(path_ + "/cgroup.procs"));
    for (pid_t pid; procs >> pid;) kill(pid, SIGKILL);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         rmdir(path_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
  }

  // Shell commands that move the shell that runs them into the group, and so what it execs.
  std::string Enter() const { return "echo $$ > " + path_ + "/cgroup.procs"; }
  // The most tasks the group has held at once (cgroup v2, and kernels whose v1 has it), or -1.
  long Peak() const {
    std::string peak = ReadFile(path_ + "/pids.peak");
    return peak.empty() ? -1 : std::stol(peak);
  }

 private:
  explicit TaskLimitGroup(std::string path) : path_(std::move(path)) {}

  std::string path_;
  bool made_ = false;
};

// A GetHardwareInfo call to the data-sync port on a connection of its own (a channel that shares
// no connection with any other), so that the port must accept one to answer. Waiting for the
// channel to be ready, the call goes through connection attempts that fail until one is taken.
grpc::Status CallDataSyncOnANewConnection(const std::string& address, bool wait_for_ready = false) {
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

// An attach to the session `id` through `tunnel`: OK once the login's greeting has come, else the
// call's end. The stream stays open.
support::Status AttachTo(fakes::GatewayTunnel& tunnel, const std::string& id) {
  const int64_t stream = tunnel.NextStreamId();
  tunnel.NewStream(stream, "/robot_pty.PtyService/AttachSession");
  robot_pty::PtyMsg attach;
  attach.set_type(robot_pty::PtyMsg::ATTACH);
  attach.mutable_sessionid()->set_uuid(id);
  tunnel.SendMessage(stream, attach.SerializeAsString());
  support::Status end;
  std::optional<std::string> greeting = tunnel.ReadMessage(stream, &end, 10s);
  robot_pty::PtyMsg data;
  if (!greeting) return end;
  if (!data.ParseFromString(*greeting) || data.data().find("login: root") == std::string::npos) {
    return support::Status::Error("not the login's greeting: " + data.ShortDebugString());
  }
  return support::Status();
}

// What the daemon said at start about a task limit: the line that gives what calls may hold, and
// the warnings that name what the limit refuses.
struct SaidAtStart {
  int cloud_tasks = -1;  // what the cloud's calls may hold
  int kept = -1;         // of those, what work held for long leaves to short calls
  int sync_calls = -1;   // the data-sync server's calls at once
  std::string warnings;  // the warnings about the task limit, one a line

  static SaidAtStart From(const std::string& output, int limit) {
    SaidAtStart said;
    const std::string prefix = fmt::format("task limit {}, open-file limit ", limit);
    size_t at = output.find("[INFO] " + prefix);
    if (at != std::string::npos) {
      const std::string line = output.substr(at, output.find('\n', at) - at);
      int files = 0;
      int descriptors = 0;
      if (std::sscanf(line.c_str() + line.find(prefix) + prefix.size(),
                      "%d: calls may hold %d tasks and %d descriptors, %d tasks of them kept for short calls; "
                      "the data-sync server serves %d calls at once",
                      &files, &said.cloud_tasks, &descriptors, &said.kept, &said.sync_calls) != 5) {
        said.cloud_tasks = said.kept = said.sync_calls = -1;
      }
    }
    for (at = 0; (at = output.find("[WARN] task limit " + std::to_string(limit) + " ", at)) != std::string::npos; ++at) {
      said.warnings += output.substr(at, output.find('\n', at) - at + 1);
    }
    return said;
  }
  bool Refuses(const std::string& kind) const {
    return warnings.find("too small for " + kind) != std::string::npos;
  }
};

// A call's end, "<code> <message>", or "0" when it was served.
std::string Ended(const support::Status& status) {
  return status.ok() ? "0" : std::to_string(static_cast<int>(status.code())) + " " + status.message();
}
std::string Ended(const grpc::Status& status) {
  return status.ok() ? "0" : std::to_string(status.error_code()) + " " + status.error_message();
}

// The daemon under task limits from one that leaves it no room for a call to systemd's default for
// a service: under its control group's pids.max where this process may make a group, else under its
// user's process limit. The start line gives what calls may hold within the limit, and a warning
// names each kind of call the limit refuses. Each kind is then tried: three pings at once, a
// GetHardwareInfo on the data-sync port, a terminal session with an attach held and meanwhile a
// ping and the session's CloseSession, an arm-control relay. What a warning names is refused with
// code 8 by the budgets, what none names is served, and no call is refused for want of a thread
// that the system would not give: what the start line says calls may hold, the daemon has room for
// beside the threads it idles at.
TEST_F(ArmFloodTest, WhatTheStartLineSaysATaskLimitHoldsIsServedAndWhatItRefusesIsRefused) {
  // What the warnings name on up to 8 processors; on more, gRPC's pools leave calls less.
  struct Case {
    int limit;
    bool pings;     // named as refused, with every other call of the cloud
    bool sync;      // data-sync calls named as refused
    bool sessions;  // terminal sessions named as refused
    bool relays;    // arm-control relays and video heartbeats named as refused
  };
  const long processors = sysconf(_SC_NPROCESSORS_CONF);
  TempDir bin;
  const std::string login_first = FakeLoginFirst(bin);
  fakes::HoldingArmServer arm;
  fakes::LocalPeer arm_peer{&arm};
  config_.arm_url = arm_peer.address();
  for (const Case& c : {Case{24, true, true, true, true}, Case{76, false, false, true, true},
                        Case{140, false, false, false, false}, Case{300, false, false, false, false},
                        Case{4915, false, false, false, false}}) {
    SCOPED_TRACE("task limit " + std::to_string(c.limit));
    DaemonProcess::Options options = OptionsFor(config_, "", "", login_first);
    std::unique_ptr<TaskLimitGroup> group = TaskLimitGroup::Make(c.limit);
    std::string limited_by;
    if (group != nullptr) {
      options.inside_first = group->Enter() + " && " + options.inside_first;
      limited_by = "its control group's pids.max";
    } else {
      const uid_t uid = UnusedUid();
      ASSERT_EQ(chown(dir_.path().c_str(), uid, uid), 0);  // the daemon makes its configuration directory here
      options.run_as = uid;
      options.task_limit = c.limit;
      limited_by = "its user's process limit";
    }
    daemon_ = std::make_unique<DaemonProcess>(options);
    ASSERT_TRUE(daemon_->started());
    auto tunnel = AcceptTunnel();
    ASSERT_NE(tunnel, nullptr);
    ASSERT_TRUE(daemon_->AwaitOutput(fmt::format("task limit {}, open-file limit ", c.limit)));
    const SaidAtStart said = SaidAtStart::From(daemon_->Output(), c.limit);
    const int own_before = ThreadNames(daemon_->pid())[kDaemonThreads];
    EXPECT_NE(said.cloud_tasks, -1) << daemon_->Output();
    const Case named{c.limit, said.Refuses("calls of the cloud"), said.Refuses("data-sync calls"),
                     said.Refuses("terminal sessions"), said.Refuses("arm-control relays")};
    EXPECT_EQ(said.Refuses("video session heartbeats"), named.relays) << said.warnings;
    if (processors <= 8) {
      EXPECT_EQ(named.pings, c.pings) << said.warnings;
      EXPECT_EQ(named.sync, c.sync) << said.warnings;
      EXPECT_EQ(named.sessions, c.sessions) << said.warnings;
      EXPECT_EQ(named.relays, c.relays) << said.warnings;
    }

    // What the budgets refuse is refused with code 8 and says so; a call that the system refused a
    // thread says "no thread left" instead.
    auto refused_by_budget = [](const std::string& ended) {
      return ended.starts_with("8 ") && ended.find("no tasks left") != std::string::npos;
    };
    // Three pings at once.
    std::vector<std::string> pings(3);
    {
      std::vector<std::thread> callers;
      for (std::string& ended : pings) {
        callers.emplace_back([&] {
          robot_ping::PingRequest request;
          request.set_data("at once");
          robot_ping::PingResponse response;
          ended = Ended(tunnel->Call("/robot_ping.RobotPingService/Ping", request, &response));
        });
      }
      for (std::thread& caller : callers) caller.join();
    }
    for (const std::string& ended : pings) {
      if (named.pings) {
        EXPECT_TRUE(refused_by_budget(ended)) << ended;
      } else {
        // The cloud's calls may hold fewer tasks than three: a ping beyond them is the budget's to
        // refuse.
        EXPECT_TRUE(ended == "0" || (said.cloud_tasks < 3 && refused_by_budget(ended))) << ended;
      }
    }
    const std::string sync = Ended(CallDataSyncOnANewConnection(config_.sync_addr));
    EXPECT_TRUE(named.sync ? refused_by_budget(sync) : sync == "0") << sync;

    // A session with an attach held; meanwhile a ping and the session's close are answered.
    std::string session = "not made";
    std::string ping_while_held = "not tried";
    std::string close_while_held = "not tried";
    robot_pty::CreateSessionsResponse created;
    support::Status made = tunnel->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(),
                                        &created);
    if (made.ok()) made = AttachTo(*tunnel, created.sessionid().uuid());
    session = Ended(made);
    if (made.ok()) {
      robot_ping::PingRequest request;
      request.set_data("while held");
      robot_ping::PingResponse response;
      ping_while_held = Ended(tunnel->Call("/robot_ping.RobotPingService/Ping", request, &response));
      robot_pty::CloseSessionRequest close;
      *close.mutable_sessionid() = created.sessionid();
      robot_pty::CloseSessionResponse closed;
      close_while_held = Ended(tunnel->Call("/robot_pty.PtyService/CloseSession", close, &closed));
      EXPECT_EQ(ping_while_held, "0");
      EXPECT_EQ(close_while_held, "0");
    }
    EXPECT_TRUE(named.sessions ? refused_by_budget(session) : session == "0") << session;

    const Opened relay = OpenArmCalls(*tunnel, 1);
    if (!relay.served.empty()) {
      EndCalls(*tunnel, relay.served);
      EXPECT_TRUE(arm.WaitFor([&] { return arm.open == 0; }));
    }
    EXPECT_EQ(relay.served.empty(), named.relays);
    for (const auto& [ended, count] : relay.refusals) EXPECT_TRUE(refused_by_budget(ended)) << ended;

    // The daemon's threads once the calls have ended (gRPC's pools keep what they grew to), against
    // the limit less what the start line says calls may hold.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         ThreadNames(daemon_->pid())[kDaemonThreads] > own_before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    // The threads that wait in the pool are among the daemon's own.
    const Held idle = NowHeld();
    EXPECT_LE(idle.threads + said.cloud_tasks + said.sync_calls, c.limit);

    std::cout << "task limit " << c.limit << " (" << limited_by << "), " << processors
              << " processors: idle " << idle.threads << " threads (" << ThreadNames(daemon_->pid())
              << "); said: cloud " << said.cloud_tasks << " tasks, " << said.kept << " kept for short calls, data-sync "
              << said.sync_calls << " calls; peak tasks of the group " << (group ? group->Peak() : -1)
              << "\n  pings at once: " << pings[0] << " | " << pings[1] << " | " << pings[2]
              << "\n  GetHardwareInfo: " << sync << "\n  session with an attach: " << session
              << "; a ping meanwhile: " << ping_while_held << "; its CloseSession: " << close_while_held
              << "\n  arm-control relay: " << (relay.served.empty() ? "refused" : "served");
    for (const auto& [ended, count] : relay.refusals) std::cout << " (" << ended << ")";
    std::cout << "\n";
    std::istringstream warnings(said.warnings);
    for (std::string line; std::getline(warnings, line);) std::cout << "  " << line << "\n";
    daemon_->Kill();
  }
}

// Terminal sessions under a low open-file limit, soft and hard alike (the daemon raises its soft
// limit to the hard one). Sessions with an attach each are made until the descriptor budget is
// spent: every refusal is code 8, the daemon never runs short of descriptors itself, and the
// tunnel and the data-sync port answer meanwhile. Once the tunnel ends, so do its sessions: the
// descriptors come back and a new session is made.
TEST_F(DaemonTest, TerminalSessionsStayWithinTheOpenFileLimit) {
  TempDir bin;
  const std::string login_first = FakeLoginFirst(bin);
  struct Case {
    int limit;
    int budget;    // the descriptors left to calls
    int sessions;  // made before the first refusal: each session with its attach holds 3 of the
                   // budget and needs 5 while it starts
  };
  for (const Case& c : {Case{256, 96, 31}, Case{64, 8, 2}, Case{32, 4, 0}}) {
    SCOPED_TRACE("open-file limit " + std::to_string(c.limit));
    const std::string limited = "ulimit -n " + std::to_string(c.limit) + " && " + login_first;
    daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", limited));
    ASSERT_TRUE(daemon_->started());
    auto tunnel = AcceptTunnel();
    ASSERT_NE(tunnel, nullptr);
    EXPECT_TRUE(daemon_->AwaitOutput("open-file limit " + std::to_string(c.limit) + ":"));
    // A limit that leaves too few for any session is said at start.
    EXPECT_EQ(daemon_->Output().find(fmt::format("[WARN] open-file limit {} is too small for terminal sessions: "
                                                 "calls may hold {} descriptors",
                                                 c.limit, c.budget)) != std::string::npos,
              c.sessions == 0);
    ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr).ok());
    const Held before = HeldBy(*daemon_);

    // Meanwhile the data-sync port is called again and again, each call on a new connection.
    std::atomic<bool> flooding{true};
    std::vector<std::string> sync_failures;
    int synced_meanwhile = 0;
    std::thread prober([&] {
      while (flooding) {
        grpc::Status status = CallDataSyncOnANewConnection(config_.sync_addr);
        if (status.ok()) {
          synced_meanwhile++;
        } else {
          sync_failures.push_back(std::to_string(status.error_code()) + " " + status.error_message());
        }
      }
    });
    // Until the first refusal, then as many attempts again: each of them refused.
    const robot_pty::CreateSessionsRequest create;
    int made = 0;
    int refused_with_code_8 = 0;
    std::vector<std::string> refusals;
    while (refusals.size() < 20) {
      robot_pty::CreateSessionsResponse created;
      support::Status status = tunnel->Call("/robot_pty.PtyService/CreateSession", create, &created);
      if (status.ok()) status = AttachTo(*tunnel, created.sessionid().uuid());
      if (status.ok()) {
        made++;
        EXPECT_TRUE(refusals.empty()) << "a session made after a refusal";
      } else {
        EXPECT_EQ(status.code(), Code::kResourceExhausted) << status.message();
        if (status.code() == Code::kResourceExhausted) refused_with_code_8++;
        refusals.push_back(status.message());
      }
    }
    flooding = false;
    prober.join();
    EXPECT_GT(synced_meanwhile, 0);
    EXPECT_EQ(sync_failures, std::vector<std::string>{});
    EXPECT_EQ(made, c.sessions);
    EXPECT_EQ(refusals.front(), fmt::format("terminal session: no descriptors left ({} of {} held)",
                                            3 * c.sessions, c.budget));
    const Held full = HeldBy(*daemon_);
    ExpectPingAnswered(*tunnel, "while full");
    grpc::Status synced = CallDataSyncOnANewConnection(config_.sync_addr);
    EXPECT_TRUE(synced.ok()) << synced.error_code() << " " << synced.error_message();

    // The tunnel ends, and its sessions with it.
    tunnel->Close();
    ASSERT_TRUE(tunnel->WaitEnded());
    auto next = AcceptTunnel();
    ASSERT_NE(next, nullptr);
    Held after{};
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if ((after = HeldBy(*daemon_)).descriptors <= before.descriptors) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(after.descriptors, before.descriptors);
    robot_pty::CreateSessionsResponse created;
    support::Status again = next->Call("/robot_pty.PtyService/CreateSession", create, &created);
    if (c.sessions > 0) {
      ASSERT_TRUE(again.ok()) << again.message();
      EXPECT_TRUE(AttachTo(*next, created.sessionid().uuid()).ok());
    } else {
      EXPECT_EQ(again.code(), Code::kResourceExhausted);
    }
    ExpectPingAnswered(*next, "after");
    synced = CallDataSyncOnANewConnection(config_.sync_addr);
    EXPECT_TRUE(synced.ok()) << synced.error_code() << " " << synced.error_message();

    const bool alive = !daemon_->WaitExit(0ms).has_value();
    EXPECT_TRUE(alive);
    std::string output = daemon_->Output();
    std::transform(output.begin(), output.end(), output.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(output.find("too many open files"), std::string::npos) << "the daemon ran short of descriptors";
    std::cout << "open-file limit " << c.limit << ": " << made << " sessions with attaches, "
              << refusals.size() << " refused (" << refused_with_code_8 << " with code 8); data-sync calls "
              << synced_meanwhile << " answered and " << sync_failures.size()
              << " not while sessions were made, " << (synced.ok() ? "answered" : "not answered")
              << " after; descriptors " << before.descriptors << " -> " << full.descriptors << " -> "
              << after.descriptors << ", threads " << before.threads << " -> " << full.threads << " -> "
              << after.threads << "; " << (alive ? "alive" : "gone") << "\n";
    daemon_->Kill();
  }
}

// Ten sessions whose logins write without pause, each attached on a stream whose 1 KiB window the
// gateway never grows, are closed with CloseSession: every attach ends at once with the status of a
// closed terminal, and the daemon is back to the threads and descriptors it held before.
TEST_F(DaemonTest, CloseSessionEndsAttachesThatWaitForWindow) {
  TempDir bin;
  auto tunnel = StartWithFakeLogin(bin);
  ASSERT_NE(tunnel, nullptr);

  constexpr uint32_t kWindow = 1024;
  const robot_pty::CreateSessionsRequest create;
  // A new session whose login writes without pause to an attach that waits for window once it has
  // sent kWindow bytes; gives the attach's stream.
  auto flooding_attach = [&](robot_pty::CreateSessionsResponse& session) -> int64_t {
    support::Status created = tunnel->Call("/robot_pty.PtyService/CreateSession", create, &session);
    EXPECT_TRUE(created.ok()) << created.message();
    const int64_t stream = tunnel->NextStreamId();
    tunnel->NewStream(stream, "/robot_pty.PtyService/AttachSession", 1, kWindow);
    robot_pty::PtyMsg message;
    message.set_type(robot_pty::PtyMsg::ATTACH);
    *message.mutable_sessionid() = session.sessionid();
    tunnel->SendMessage(stream, message.SerializeAsString());
    message.set_type(robot_pty::PtyMsg::DATA);
    message.set_data("flood\n");
    tunnel->SendMessage(stream, message.SerializeAsString());
    return stream;
  };
  auto window_spent = [&](int64_t stream) {
    size_t sent = 0;
    while (sent < kWindow) {
      std::optional<fakes::ServerToClient> frame = tunnel->NextData(stream, 10s);
      if (!frame || frame->has_close_stream()) return false;
      sent += frame->response_message().data().size() + frame->more_response_data().size();
    }
    return true;
  };
  auto close_session = [&](const robot_pty::CreateSessionsResponse& session) {
    robot_pty::CloseSessionRequest close;
    *close.mutable_sessionid() = session.sessionid();
    robot_pty::CloseSessionResponse closed;
    support::Status status = tunnel->Call("/robot_pty.PtyService/CloseSession", close, &closed);
    EXPECT_TRUE(status.ok()) << status.message();
  };
  // The stream's close_stream frame (waiting for frames up to 10 s apart), if it comes.
  auto end_of = [&](int64_t stream) {
    std::optional<fakes::ServerToClient> frame;
    while ((frame = tunnel->NextData(stream, 10s)) && !frame->has_close_stream()) {
    }
    return frame;
  };

  // Once first, so that what the process keeps once it has served one (gRPC's threads, the child
  // reaper's) is counted before.
  robot_pty::CreateSessionsResponse warm;
  const int64_t warm_stream = flooding_attach(warm);
  ASSERT_TRUE(window_spent(warm_stream));
  close_session(warm);
  EXPECT_TRUE(end_of(warm_stream).has_value()) << "the first attach did not end";
  Held before{};
  int own_before = 0;
  auto own_threads = [&] { return ThreadNames(daemon_->pid())[kDaemonThreads]; };
  // The warm-up attach's threads have ended once its call's end is out: wait for them to go.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    before = HeldBy(*daemon_);
    own_before = own_threads();
    std::this_thread::sleep_for(200ms);
    if (own_threads() == own_before && HeldBy(*daemon_).descriptors == before.descriptors) break;
  }

  constexpr int kSessions = 10;
  std::vector<robot_pty::CreateSessionsResponse> sessions(kSessions);
  std::vector<int64_t> streams;
  for (robot_pty::CreateSessionsResponse& session : sessions) streams.push_back(flooding_attach(session));
  for (int64_t stream : streams) ASSERT_TRUE(window_spent(stream)) << "stream " << stream;
  const Held holding = HeldBy(*daemon_);

  const auto closing = std::chrono::steady_clock::now();
  for (const robot_pty::CreateSessionsResponse& session : sessions) close_session(session);
  const auto closed_all = std::chrono::steady_clock::now();
  auto last_end = closed_all;
  int ended = 0;
  for (int64_t stream : streams) {
    std::optional<fakes::ServerToClient> end = end_of(stream);
    if (!end) continue;
    ended++;
    last_end = std::chrono::steady_clock::now();
    EXPECT_EQ(end->close_stream().status().code(), static_cast<int>(Code::kUnknown));
    EXPECT_EQ(end->close_stream().status().message(), "read /dev/ptmx: file already closed");
  }
  EXPECT_EQ(ended, kSessions);

  Held after{};
  int own_after = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    after = HeldBy(*daemon_);
    own_after = own_threads();
    if (own_after <= own_before && after.descriptors <= before.descriptors) break;
    std::this_thread::sleep_for(20ms);
  }
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << kSessions << " attaches waiting for window: " << ended << " ended, the last "
            << ms(last_end - closing) << " ms after the first CloseSession was sent (the " << kSessions
            << " calls took " << ms(closed_all - closing) << " ms)\n  before: " << before << " (" << own_before
            << " own threads)\n  holding: " << holding << "\n  after: " << after << " (" << own_after
            << " own threads)\n";
  EXPECT_EQ(own_after, own_before);
  EXPECT_EQ(after.descriptors, before.descriptors);
  ExpectPingAnswered(*tunnel, "after");
}

// Measurements of how the daemon spaces its tunnel passes out, run by hand
// (--gtest_also_run_disabled_tests); they take minutes.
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
TEST_F(TunnelPacingTest, DISABLED_AGatewayThatRefusesEveryTunnelForTwoMinutes) {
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
TEST_F(TunnelPacingTest, DISABLED_ATunnelThatServedForAMinuteIsDialledAgainAtOnce) {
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

// The output in lower case.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
  return count;
}

// A gateway that answers every tunnel with its headers and ends it at once, for 40 s: the tunnels
// prove nothing, so the daemon dials it as it dials one that refuses them, and says why once.
TEST_F(TunnelPacingTest, DISABLED_AGatewayThatEndsEveryTunnelAtOnceForFortySeconds) {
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

// A local client holds 1,100 idle connections to the data-sync port, the daemon running under an
// open-file limit of 1,024, soft and hard: the daemon keeps as many as its bound and closes the
// rest at once, says so once, and never runs short of descriptors: meanwhile the tunnel answers
// and is dialled again, a terminal session is made, and a client on a new connection is served.
TEST_F(DaemonTest, IdleDataSyncConnectionsLeaveTheDaemonServing) {
  constexpr int kIdle = 1100;
  constexpr int kKept = 64;  // the data-sync server's connections under this limit (1,024 / 8, at most 64)
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kIdle + 256) GTEST_SKIP() << "this process may not open " << kIdle << " connections";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  TempDir bin;
  daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", "ulimit -n 1024 && " + FakeLoginFirst(bin)));
  ASSERT_TRUE(daemon_->started());
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok());
  const Held before = HeldBy(*daemon_);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string& sync = config_.sync_addr;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(sync.substr(sync.rfind(':') + 1))));
  const auto flood_start = std::chrono::steady_clock::now();
  std::vector<support::UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    support::UniqueFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    idle.push_back(std::move(connection));
  }
  // Those the daemon closed have their peer's end shut.
  auto closed_by_daemon = [&] {
    std::vector<pollfd> ends;
    for (const support::UniqueFd& connection : idle) ends.push_back({connection.get(), POLLRDHUP, 0});
    return poll(ends.data(), ends.size(), 0);
  };
  int closed = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (closed = closed_by_daemon()) < kIdle - kKept && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const auto settled = std::chrono::steady_clock::now() - flood_start;
  const Held holding = HeldBy(*daemon_);
  EXPECT_EQ(closed, kIdle - kKept);

  ASSERT_NO_FATAL_FAILURE(ExpectPingAnswered(*tunnel, "while held"));
  robot_pty::CreateSessionsResponse created;
  support::Status session =
      tunnel->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created);
  if (session.ok()) session = AttachTo(*tunnel, created.sessionid().uuid());
  EXPECT_TRUE(session.ok()) << session.message();
  grpc::Status synced = CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true);
  EXPECT_TRUE(synced.ok()) << synced.error_code() << " " << synced.error_message();
  tunnel->Close();
  ASSERT_TRUE(tunnel->WaitEnded());
  auto next = AcceptTunnel();
  ASSERT_NE(next, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectPingAnswered(*next, "dialled again"));

  const std::string output = daemon_->Output();
  EXPECT_EQ(Lowered(output).find("too many open files"), std::string::npos) << "the daemon ran short of descriptors";
  EXPECT_EQ(CountOf(output, "connections open, the most it keeps"), 1) << output;
  EXPECT_LE(holding.descriptors, before.descriptors + kKept * support::kServedConnection.descriptors);
  std::cout << kIdle << " idle connections under an open-file limit of 1024: " << closed
            << " closed by the daemon within " << std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()
            << " ms; daemon before: "
            << before << "; holding: " << holding << "; ping, terminal session, data-sync call on a new "
            << "connection and a new tunnel: " << (session.ok() && synced.ok() ? "all served" : "NOT all served")
            << "\n";
}

// Data-sync calls that send no request and set no deadline hold no handler thread and no task:
// Activate and GetHardwareInfo are served while they are open, on their connection and on a new
// one, and the port serves on once their client has gone. As many as their connection may have
// open besides the calls made meanwhile: its share of the 64 handlers, 64 / 2 (rpc/relay.h).
TEST_F(DaemonTest, DataSyncCallsWithoutARequestLeaveActivationServed) {
  constexpr int kWithoutRequest = 28;
  robot_api_server::GetBoardInfoResp board_info;
  board_info.mutable_deviceid()->set_uuid(std::string(16, '\x5f'));
  api_.SetReply(board_info);
  StartDaemon();
  ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok());
  const Held before = HeldBy(*daemon_);

  auto channel = grpc::CreateChannel(config_.sync_addr, grpc::InsecureChannelCredentials());
  auto stub = robot_data_sync::DataSyncService::NewStub(channel);
  auto waiting = std::make_unique<grpc::GenericStub>(channel);
  std::vector<std::unique_ptr<testing_support::CallWithoutRequest>> open;
  for (int i = 0; i < kWithoutRequest; ++i) {
    open.push_back(std::make_unique<testing_support::CallWithoutRequest>(
        *waiting, i % 2 == 0 ? "/robot_data_sync.DataSyncService/Activate"
                             : "/robot_data_sync.DataSyncService/GetHardwareInfo"));
  }
  auto call = [](auto method) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Status status = method(&context);
    return status.ok() ? std::string("served") : std::to_string(status.error_code()) + " " + status.error_message();
  };
  google::protobuf::Empty empty;
  robot_data_sync::SyncData identity;
  // Twice each, so that the daemon has met every call opened before on the same connection.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call([&](grpc::ClientContext* context) { return stub->Activate(context, empty, &empty); }), "served");
    EXPECT_EQ(call([&](grpc::ClientContext* context) { return stub->GetHardwareInfo(context, empty, &identity); }),
              "served");
  }
  grpc::Status synced = CallDataSyncOnANewConnection(config_.sync_addr);
  EXPECT_TRUE(synced.ok()) << synced.error_code() << " " << synced.error_message();
  const Held holding = HeldBy(*daemon_);
  const std::map<std::string, int> names_holding = ThreadNames(daemon_->pid());
  for (const auto& each : open) EXPECT_FALSE(each->Ended(0ms).has_value()) << "a call without a request ended";

  // The client goes.
  open.clear();
  waiting.reset();
  stub.reset();
  channel.reset();
  EXPECT_EQ(CallDataSyncOnANewConnection(config_.sync_addr).error_message(), "");
  const Held after = HeldBy(*daemon_);
  std::cout << kWithoutRequest << " data-sync calls without a request: Activate and GetHardwareInfo served; daemon "
            << "before: " << before << "; while they were open: " << holding << " (" << names_holding
            << "); after their client went: " << after << " (" << ThreadNames(daemon_->pid()) << ")\n";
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
TEST_F(DaemonTest, DISABLED_FloodsOfCallsOnTheDataSyncPort) {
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

// The data-sync service's requests are a few bytes: one larger than the server takes is refused
// before a handler parses it (one of 4 MiB of unknown fields would take many times its size), one
// far larger before gRPC has taken it in whole (the server's memory quota), and one at the bound is
// served.
TEST_F(DaemonTest, ADataSyncRequestPastItsBoundIsRefusedBeforeItIsRead) {
  StartDaemon();
  ASSERT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr, /*wait_for_ready=*/true).ok());
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  grpc::GenericStub stub(grpc::CreateCustomChannel(config_.sync_addr, grpc::InsecureChannelCredentials(), args));
  auto call = [&stub](size_t bytes) {
    return testing_support::GenericUnaryCall(stub, "/robot_data_sync.DataSyncService/GetHardwareInfo",
                                             fakes::LargeReplyPeer::Message(bytes), 10s);
  };
  const grpc::Status at_bound = call(support::kSyncServerRequest);
  EXPECT_TRUE(at_bound.ok()) << at_bound.error_message();
  const grpc::Status past = call(support::kSyncServerRequest + 1);
  EXPECT_EQ(past.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(past.error_message(), "Received message larger than max (" + std::to_string(support::kSyncServerRequest + 1) +
                                      " vs. " + std::to_string(support::kSyncServerRequest) + ")");
  const long held_kib = daemon_->StatusField("VmHWM");
  const grpc::Status far_past = call(64 << 20);
  EXPECT_EQ(far_past.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << far_past.error_message();
  EXPECT_LT(daemon_->StatusField("VmHWM") - held_kib, 32 << 10);
  EXPECT_TRUE(CallDataSyncOnANewConnection(config_.sync_addr).ok());
}

// An empty host on a system without IPv6 (every IPv6 socket refused, as by a kernel built without
// it): the data-sync port is served on IPv4's addresses.
TEST_F(DaemonTest, AnEmptyHostIsServedWithoutIPv6) {
  const std::string port = std::to_string(FreePort());
  config_.sync_addr = ":" + port;
  daemon_ = std::make_unique<DaemonProcess>(OptionsFor(config_, "", "", "export LD_PRELOAD=" SYSSERVD_NO_IPV6));
  ASSERT_TRUE(daemon_->started());
  auto tunnel = AcceptTunnel();
  ASSERT_NE(tunnel, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectPingAnswered(*tunnel, "no IPv6"));
  grpc::Status synced = CallDataSyncOnANewConnection("127.0.0.1:" + port, /*wait_for_ready=*/true);
  EXPECT_TRUE(synced.ok()) << synced.error_code() << " " << synced.error_message() << "\n" << daemon_->Output();
  EXPECT_EQ(daemon_->Output().find("listen error"), std::string::npos) << daemon_->Output();
}

// What a peer that the daemon dials makes it hold, measured by hand (--gtest_also_run_disabled_tests):
// its peak resident memory (VmHWM) is read after the floods below, and must stay within 128 MiB.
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
TEST_F(DaemonTest, DISABLED_AGatewaySending300MBOnEveryTunnel) {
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
TEST_F(DaemonTest, DISABLED_AConfigurationServerAnswering300MB) {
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

TEST_F(DaemonTest, DISABLED_LocalClientsSending300MBRequests) {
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
// directory, the daemon runs in it. Long, so run by hand.
TEST_F(DaemonTest, DISABLED_AGatewaySendingLargeArmRequestsToAnArmServerThatNeverReads) {
  fakes::FakeArmServer arm;
  arm.never_read = true;
  fakes::LocalPeer arm_peer{&arm};
  config_.arm_url = arm_peer.address();
  StartDaemon();
  const char* cgroup = std::getenv("SYSSERVD_FLOOD_CGROUP");
  if (cgroup != nullptr) {
    // What the daemon holds already is charged to the cgroup too.
    std::ofstream(std::string(cgroup) + "/memory.move_charge_at_immigrate") << "3\n";
    std::ofstream(std::string(cgroup) + "/cgroup.procs") << daemon_->pid() << "\n";
    std::ofstream(std::string(cgroup) + "/memory.max_usage_in_bytes") << "0\n";
  }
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
  long long cgroup_peak = 0;
  if (cgroup != nullptr) std::ifstream(std::string(cgroup) + "/memory.max_usage_in_bytes") >> cgroup_peak;
  std::cout << kRequests << " requests of " << bytes.size() << " bytes, one every 0.1 s: daemon alive: "
            << (alive ? "yes" : "NO") << ", " << Memory(*daemon_) << ", VmRSS at most " << peak_kb / 1024
            << " MiB as read after each request";
  if (cgroup != nullptr) std::cout << ", the cgroup's peak " << (cgroup_peak >> 20) << " MiB";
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

}  // namespace
}  // namespace e2e
