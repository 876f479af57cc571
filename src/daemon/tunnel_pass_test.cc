#include "daemon/tunnel_pass.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <system_error>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "cloud/robot_data_sync.srv.h"
#include "cloud/robot_ota.pb.h"
#include "cloud/robot_ping.pb.h"
#include "cloud/robot_pty.srv.h"
#include "cloud/robot_stream_video.pb.h"
#include "daemon/pass_loop.h"
#include "daemon/services/arm_relay.h"
#include "daemon/socket_options.h"
#include "fakes/client_frames.h"
#include "fakes/echo_service.h"
#include "fakes/hardware_store.h"
#include "fakes/local_peer.h"
#include "fakes/relay_peers.h"
#include "fakes/robot_ota_server.h"
#include "fakes/silent_relay.h"
#include "fakes/test_gateway.h"
#include "fakes/tls_listener.h"
#include "rpc/grpc_host.h"
#include "rpctest/echo.grpc.pb.h"
#include "support/call_costs.h"
#include "support/connection_failures.h"
#include "support/endpoint.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_tls.h"
#include "support/threads.h"
#include "tunnel/reverse_tunnel_server.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using support::Code;
using support::Status;

// The socket of this process whose peer is 127.0.0.1:`port`, or -1.
int SocketConnectedTo(int port) {
  DIR* fds = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // gRPC may use an IPv6 socket with the IPv4 address mapped into it.
    int peer_port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                    : peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                                                : -1;
    if (peer_port == port) found = fd;
  }
  closedir(fds);
  return found;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST(SocketOptionsTest, EveryTunnelConnectionCarriesTheKeepaliveOptions) {
  rpc::GrpcServerHost host;
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  grpc::ChannelArguments args;
  SetTcpKeepalive(args, TcpKeepalive{});
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(host.port()),
                                           grpc::InsecureChannelCredentials(), args);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 5s));
  int fd = SocketConnectedTo(host.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 600);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 75);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);

  EXPECT_EQ(ApplyTcpKeepalive(-1, TcpKeepalive{}).message(), "setsockopt: Bad file descriptor");
}

TEST(TunnelPassTest, VersionsAreReadFromTheSchemasAndEncodedSorted) {
  EXPECT_EQ(ServiceVersion(robot_pty::PtyService_ServiceDesc()), "20240129212000");
  EXPECT_EQ(ServiceVersion(robot_data_sync::DataSyncService_ServiceDesc()), "");
  EXPECT_EQ(EncodeVersions({{"b.S", "2"}, {"a.S", "1\""}}), R"({"a.S":"1\"","b.S":"2"})");
}

// The dial test's channel goes on retrying its gateway as the program ends (see there). Its TLS
// handshakes, on gRPC's threads, must not meet the TLS library's clean-up at exit, which frees the
// library's locks under them (measured: a crash at exit in about one program of five that
// repeated the test 200 times). This asks for no clean-up, before anything else sets up the library.
[[maybe_unused]] const bool kTlsLibraryOutlivesTheExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A gateway whose certificate names another host: the dial retries, and says why once. When the
// gateway goes away the reason changes, and that is said once too.
TEST(TunnelPassTest, AFailingDialSaysWhyOnceForEachReason) {
  testing_support::TestAuthority authority;
  // A loopback address of this run's own: the channel, which may be kept for the program (see
  // below), goes on retrying there, and must never reach a server that a later test, or a repeat of
  // this one, starts on the same port.
  static int runs = 0;
  const std::string host = "127.0.0." + std::to_string(2 + runs++ % 250);
  auto gateway = std::make_unique<fakes::TlsListener>(authority.Issue("gateway.example"), host);
  const std::string address = gateway->address();
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = authority.certificate_pem();
  grpc::ChannelArguments args;
  // A retry every fifth of a second, so that several come between the dial's looks at the channel.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  auto channel = grpc::CreateCustomChannel(address, grpc::SslCredentials(trust), args);
  // gRPC takes a channel down on threads of its own once the last reference has gone, and a test
  // program that ends meanwhile has its leak checker report the channel's TLS objects (measured, in
  // about one run of ten). So the channel of the last run stays until the program ends; that of an
  // earlier run is taken down while later tests run.
  static auto* const kept_for_the_program = new std::shared_ptr<grpc::Channel>;
  *kept_for_the_program = channel;

  testing_support::LogCapture log;
  support::ConnectionFailures failures("Tunnel (" + address + ")");
  std::mutex mu;
  std::condition_variable told;
  std::vector<std::string> reports;  // guarded by mu
  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  std::future<Status> dial = std::async(std::launch::async, [&] {
    return AwaitConnected(channel, *root, [&](const std::string& reason) {
      failures.Failed(reason);
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(reason);
      told.notify_all();
    });
  });
  // Ends the dial however the test ends.
  std::unique_ptr<rpc::Context, void (*)(rpc::Context*)> stop(root.get(), [](rpc::Context* c) { c->Cancel(); });

  // Three attempts have failed once a fourth has begun. The second report after that comes from a
  // look at the channel that began after it.
  ASSERT_TRUE(gateway->AwaitConnections(4));
  {
    std::unique_lock<std::mutex> lock(mu);
    const size_t seen = reports.size();
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return reports.size() >= seen + 2; }));
  }
  // Now nothing listens: the next attempts are refused. (An attempt cut off on the way may fail
  // for a reason of its own, which is a line of its own.) Ending with refusals leaves no TLS
  // handshake of the channel's running when the test program ends.
  gateway.reset();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return reports.back().ends_with("Connection refused"); }));
  }
  root->Cancel();
  EXPECT_EQ(dial.get().message(), "context canceled");

  const std::string line = "[ERROR] Tunnel (" + address +
                           ") unavailable: failed to connect to all addresses; last error: UNKNOWN: ipv4:" + address;
  EXPECT_EQ(log.Count(line + ": Peer name " + host + " is not in peer certificate "), 1) << log.Text();
  EXPECT_EQ(log.Count(line + ": Failed to connect to remote host: Connection refused "), 1) << log.Text();
}

// A gateway that refuses the tunnel call (it has no tunnel service) opens no tunnel: the loop of
// passes logs why once, however often the pass fails, as it does a missing CA bundle.
TEST(TunnelPassTest, AGatewayThatRefusesTheTunnelIsLoggedOnce) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  fakes::HardwareStore::Get().Reset({{"hw_uuid", "3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d"}});
  rpc::GrpcServerHost refusing;
  ASSERT_TRUE(refusing.Start("127.0.0.1:0").ok());
  const GrpcEndpoint gateway{"127.0.0.1:" + std::to_string(refusing.port()), false};
  TunnelServices services;  // none of them is called
  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  // The loop's pauses pass on a clock of the test's own.
  auto now = std::chrono::steady_clock::time_point();
  PassLoop::Clock clock{[&] { return now; },
                        [&](std::chrono::steady_clock::duration pause) { now += pause; }};

  testing_support::LogCapture log;
  PassLoop loop("TunnelServer error: ", /*once_per_reason=*/true, kTunnelPacing, clock);
  constexpr int kPasses = 3;
  int opened = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    loop.Run([&](Reach* reach) {
      Status ended = TunnelServer(root, gateway, services, reach);
      opened += reach->tunnel.opened;
      return ended;
    });
  }
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(log.Count("[ERROR] TunnelServer error:  unknown service revtunnel.v1.TunnelService"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("Serving"), kPasses) << "every pass should reach the gateway";
}

// A pass whose dial waited for the gateway tells its loop when the dial connected, not when the
// pass began, so that the loop's second between dials is counted from this one: here the gateway
// comes up while the pass dials, and ends the tunnel at once.
TEST(TunnelPassTest, TellsWhenItsDialConnected) {
  fakes::HardwareStore::Get().Reset({{"hw_uuid", "3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d"}});
  int port = 0;
  {
    fakes::TestGateway gone;  // a port that was free just now, and is again
    gone.Start();
    port = gone.port();
  }
  const GrpcEndpoint gateway{"127.0.0.1:" + std::to_string(port), false};
  TunnelServices services;  // none of them is called
  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  Reach reach;
  std::future<Status> pass =
      std::async(std::launch::async, [&] { return TunnelServer(root, gateway, services, &reach); });
  // Ends the pass however the test ends, before `pass` waits for it.
  std::unique_ptr<rpc::Context, void (*)(rpc::Context*)> stop(root.get(), [](rpc::Context* c) { c->Cancel(); });

  std::this_thread::sleep_for(300ms);  // the dial's first attempt finds nothing listening
  const auto up = std::chrono::steady_clock::now();
  fakes::TestGateway late;
  late.Start(port);
  ASSERT_EQ(late.port(), port);
  std::shared_ptr<fakes::GatewayTunnel> tunnel = late.Accept();
  ASSERT_NE(tunnel, nullptr);
  tunnel->Close();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pass.get().ok());
  const auto ended = std::chrono::steady_clock::now();

  EXPECT_TRUE(reach.tunnel.opened);
  ASSERT_TRUE(reach.dialled.has_value()) << "the pass did not say when it dialled";
  // Seconds after the gateway came up, and before the pass ended.
  using Seconds = std::chrono::duration<double>;
  EXPECT_GE(Seconds(*reach.dialled - up).count(), 0)
      << "the pass said when its dial began, before the gateway was there";
  EXPECT_GE(Seconds(ended - *reach.dialled).count(), 0);
}

// A whole tunnel pass against a test gateway, with the fake login first on PATH.
class TunnelPassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::HardwareStore::Get().Reset({{"hw_uuid", "3d1f0a9c7b2e4f6a8c5d9e0b1a2f3c4d"}});
    std::filesystem::copy_file(SYSSERVD_FAKE_LOGIN, bin_.File("login"));
    std::filesystem::permissions(bin_.File("login"), std::filesystem::perms::owner_all);
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);

    gateway_.Start();
    // The peers other than the arm server are never called here: lazy channels to a closed port do.
    auto idle = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    services_.clients.ota = robot_ota_server::RobotOtaServer::NewStub(idle);
    services_.clients.operate_config = manage_task_map::OperateConfigServer::NewStub(idle);
    services_.clients.api_server = robot_api_server::RobotApiServer::NewStub(idle);
    services_.clients.arm_control = arm_control::ArmControlServer::NewStub(
        grpc::CreateChannel(arm_peer_.address(), grpc::InsecureChannelCredentials()));
    services_.clients.stream_video = robot_stream_video::StreamVideoService::NewStub(idle);
    services_.clients.session = session_manage::SessionManageService::NewStub(idle);
    services_.config_sync = std::make_shared<ConfigSync>(services_.clients.operate_config,
                                                          dir_.File("configs"), dir_.File("versions.yaml"));
    services_.video_state = std::make_shared<VideoState>();
    services_.budgets = support::Budgets{support::Budget::Make("tasks", 10000),
                                         support::Budget::Make("descriptors", 10000)};
    SetUpServices(services_);
    StartPass();
    tunnel_ = gateway_.Accept();
    ASSERT_NE(tunnel_, nullptr);
  }

  // Where the pass dials.
  virtual std::string TunnelUrl() { return gateway_.address(); }
  // Changes what the pass serves with, before it starts.
  virtual void SetUpServices(TunnelServices&) {}

  void StartPass() {
    pass_ = std::async(std::launch::async, [this, url = TunnelUrl()] {
      return TunnelServer(root_, GrpcEndpoint{url, false}, services_);
    });
  }

  void TearDown() override {
    if (tunnel_) tunnel_->Close();
    if (pass_.valid()) pass_.wait_for(10s);
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // Output of the session on stream `id` until `text` appears.
  std::string ReadUntil(int64_t id, const std::string& text) {
    std::string output;
    while (output.find(text) == std::string::npos) {
      Status end;
      auto bytes = tunnel_->ReadMessage(id, &end, 5s);
      if (!bytes) break;
      robot_pty::PtyMsg message;
      message.ParseFromString(*bytes);
      output += message.data();
    }
    return output;
  }

  void Send(int64_t id, robot_pty::PtyMsg::MsgType type, const std::string& data = "") {
    robot_pty::PtyMsg message;
    message.set_type(type);
    if (!data.empty()) message.set_data(data);
    tunnel_->SendMessage(id, message.SerializeAsString());
  }

  // A new session, as CreateSession gives it.
  robot_pty::CreateSessionsResponse CreateSession() {
    robot_pty::CreateSessionsResponse created;
    Status status = tunnel_->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created);
    EXPECT_TRUE(status.ok()) << status.message();
    return created;
  }

  // Attaches to `session` on a new stream that grants `window` bytes, and gives the stream's id.
  int64_t Attach(const robot_pty::CreateSessionsResponse& session, uint32_t window = 65536) {
    int64_t id = tunnel_->NextStreamId();
    tunnel_->NewStream(id, "/robot_pty.PtyService/AttachSession", 1, window);
    robot_pty::PtyMsg attach;
    attach.set_type(robot_pty::PtyMsg::ATTACH);
    *attach.mutable_sessionid() = session.sessionid();
    tunnel_->SendMessage(id, attach.SerializeAsString());
    return id;
  }

  // Reads the frames of stream `id` until `bytes` of its responses have come (none may come
  // after, if that is all the window it was given); false if they do not.
  bool ReadResponseBytes(int64_t id, size_t bytes) {
    size_t got = 0;
    while (got < bytes) {
      std::optional<fakes::ServerToClient> frame = tunnel_->Next(id, 10s);
      if (!frame || frame->has_close_stream()) return false;
      got += frame->response_message().data().size() + frame->more_response_data().size();
    }
    return got == bytes;
  }

  // How stream `id` ends, as "code <code>: <message>" (waiting for frames up to 10 s apart).
  std::string EndOf(int64_t id) {
    while (std::optional<fakes::ServerToClient> frame = tunnel_->Next(id, 10s)) {
      if (frame->has_close_stream()) {
        const auto& status = frame->close_stream().status();
        return "code " + std::to_string(status.code()) + ": " + status.message();
      }
    }
    return "not ended";
  }

  testing_support::TempDir dir_;
  testing_support::TempDir bin_;
  std::string saved_path_;
  fakes::FakeArmServer arm_server_;
  fakes::LocalPeer arm_peer_{&arm_server_};
  fakes::TestGateway gateway_;
  TunnelServices services_;
  std::shared_ptr<rpc::Context> root_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::future<Status> pass_;
  std::shared_ptr<fakes::GatewayTunnel> tunnel_;
};

TEST_F(TunnelPassFixture, TerminalSessionsThroughTheTunnel) {
  EXPECT_EQ(tunnel_->robot_metadata().at("hostname")[0], "3d1f0a9c-7b2e-4f6a-8c5d-9e0b1a2f3c4d");

  google::protobuf::Empty empty;
  utils::ServiceVersion version;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/GetVersion", empty, &version).ok());
  EXPECT_EQ(version.version(), "20240129212000");
  EXPECT_EQ(tunnel_->Call("/robot_ping.RobotPingService/GetVersion", empty, &version),
            Status(Code::kUnimplemented, "method GetVersion not implemented"));

  robot_pty::CreateSessionsRequest create;
  create.mutable_win()->set_rows(30);
  create.mutable_win()->set_cols(100);
  robot_pty::CreateSessionsResponse created;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/CreateSession", create, &created).ok());

  int64_t id = tunnel_->NextStreamId();
  tunnel_->NewStream(id, "/robot_pty.PtyService/AttachSession");
  robot_pty::PtyMsg attach;
  attach.set_type(robot_pty::PtyMsg::ATTACH);
  *attach.mutable_sessionid() = created.sessionid();
  tunnel_->SendMessage(id, attach.SerializeAsString());
  EXPECT_NE(ReadUntil(id, "fake$ ").find("login: root"), std::string::npos);
  Send(id, robot_pty::PtyMsg::DATA, "size\n");
  EXPECT_NE(ReadUntil(id, "size: 30 100").find("size: 30 100"), std::string::npos);

  Send(id, robot_pty::PtyMsg::CLOSE);
  Status end;
  while (tunnel_->ReadMessage(id, &end, 5s)) {
  }
  EXPECT_EQ(end, Status(Code::kUnknown, "EOF"));
  robot_pty::ListSessionsResponse listed;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/ListSessions", empty, &listed).ok());
  EXPECT_EQ(listed.activesessions_size(), 0);
}

// A gateway that grants no window leaves the terminal's output unsent; closing the attach still
// ends the call and the session.
TEST_F(TunnelPassFixture, AnAttachEndsWhileItsOutputWaitsForWindow) {
  robot_pty::CreateSessionsResponse created;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created).ok());
  int64_t id = tunnel_->NextStreamId();
  tunnel_->NewStream(id, "/robot_pty.PtyService/AttachSession", 1, /*window=*/0);
  robot_pty::PtyMsg attach;
  attach.set_type(robot_pty::PtyMsg::ATTACH);
  *attach.mutable_sessionid() = created.sessionid();
  tunnel_->SendMessage(id, attach.SerializeAsString());
  // The response headers go out with the first output, which then waits for window: the login's
  // banner is read, and its send waits.
  bool headers = false;
  while (auto frame = tunnel_->Next(id, 10s)) {
    if (frame->has_response_headers()) {
      headers = true;
      break;
    }
  }
  ASSERT_TRUE(headers) << "the attach sent no output";
  Send(id, robot_pty::PtyMsg::CLOSE);
  bool closed = false;
  while (auto frame = tunnel_->Next(id, 10s)) {
    if (frame->has_close_stream()) {
      closed = true;
      break;
    }
  }
  if (!closed) {
    // Tells an attach that outlives its CLOSE from a tunnel that carries nothing any more.
    utils::ServiceVersion version;
    const Status answered = tunnel_->Call("/robot_pty.PtyService/GetVersion", google::protobuf::Empty(), &version);
    ADD_FAILURE() << "no close_stream within 10 s of the CLOSE; the tunnel "
                  << (answered.ok() ? "still answers calls" : "answers no call either: " + answered.message());
  }
  robot_pty::ListSessionsResponse listed;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/ListSessions", google::protobuf::Empty(), &listed).ok());
  EXPECT_EQ(listed.activesessions_size(), 0);
}

// A gateway that grants no window holds back the arm relay's responses. When the arm server has
// ended its stream meanwhile, so that sending to it fails, a request that finds the relay's queue
// full still ends the call.
TEST_F(TunnelPassFixture, AnArmRelayEndsWhileItsResponsesWaitForWindow) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  testing_support::LogCapture log;
  arm_server_.burst = 1;
  arm_server_.close_after = 1;
  int64_t id = tunnel_->NextStreamId();
  tunnel_->NewStream(id, "/arm_control.ArmControlProxyServer/ArmControl", 1, /*window=*/0);
  arm_control::ArmControlReq request;
  request.add_actions(0.5f);
  const std::string bytes = request.SerializeAsString();
  tunnel_->SendMessage(id, bytes);
  ASSERT_TRUE(arm_server_.WaitFor([&] { return arm_server_.ended == 1; }));
  // Requests until one finds the arm stream over (its end takes a moment to reach the relay).
  for (int sent = 0; sent < 100 && !log.WaitFor("send req err EOF", 1, 100ms); ++sent) {
    tunnel_->SendMessage(id, bytes);
  }
  ASSERT_EQ(log.Count("send req err EOF"), 1);
  ASSERT_EQ(log.Count("ctx done,respChan close"), 0) << "the response should wait for window";

  // At most one request was left in the queue: these fill it.
  for (size_t i = 0; i <= ArmControlProxyServer::kQueueCapacity; ++i) tunnel_->SendMessage(id, bytes);
  std::optional<Status> end;
  while (auto frame = tunnel_->Next(id, 10s)) {
    if (frame->has_close_stream()) {
      end = Status(static_cast<Code>(frame->close_stream().status().code()),
                   frame->close_stream().status().message());
      break;
    }
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code(), Code::kAborted) << end->message();
  EXPECT_TRUE(log.WaitFor("ctx done,respChan close"));
}

// Closing a session ends every attach of it at once, with the status an attach gets when its
// terminal is closed under it, even while the attach waits to send output the gateway grants no
// window for; attaches of other sessions go on. The end of the pass ends those the same way. What
// the attaches held (their calls' and pumps' threads, their wake-up descriptors) is given back.
TEST_F(TunnelPassFixture, ClosingASessionEndsItsAttachesWhateverTheWindow) {
  constexpr uint32_t kWindow = 1024;
  const support::Budgets& held = services_.budgets;
  const int64_t tasks_before = held.tasks->held();
  const int64_t descriptors_before = held.descriptors->held();
  const robot_pty::CreateSessionsResponse closed = CreateSession();
  const robot_pty::CreateSessionsResponse other = CreateSession();
  // Both logins write without pause, to two attaches of the one and one of the other.
  const int64_t attaches[] = {Attach(closed, kWindow), Attach(closed, kWindow)};
  const int64_t other_attach = Attach(other, kWindow);
  Send(attaches[0], robot_pty::PtyMsg::DATA, "flood\n");
  Send(other_attach, robot_pty::PtyMsg::DATA, "flood\n");
  for (int64_t id : {attaches[0], attaches[1], other_attach}) {
    ASSERT_TRUE(ReadResponseBytes(id, kWindow)) << "stream " << id << " did not use its window";
  }

  robot_pty::CloseSessionRequest close;
  *close.mutable_sessionid() = closed.sessionid();
  robot_pty::CloseSessionResponse reply;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/CloseSession", close, &reply).ok());
  EXPECT_EQ(reply.result(), robot_pty::SUCCESS);
  for (int64_t id : attaches) {
    EXPECT_EQ(EndOf(id), "code 2: read /dev/ptmx: file already closed") << "stream " << id;
  }

  // The other session's attach still carries its login's output once it is given window.
  tunnel_->WindowUpdate(other_attach, kWindow);
  EXPECT_TRUE(ReadResponseBytes(other_attach, kWindow));

  tunnel_->Close();
  ASSERT_EQ(pass_.wait_for(10s), std::future_status::ready);
  tunnel_.reset();
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (held.tasks->held() == tasks_before && held.descriptors->held() == descriptors_before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held.tasks->held(), tasks_before);
  EXPECT_EQ(held.descriptors->held(), descriptors_before);
}

// An attach that the gateway ends (it cancels the call, or sends past the window the robot
// granted) while the login, which reads no input, has not taken what was sent to it leaves the
// session: a new attach reads the login's output, and its CLOSE closes the session. A CLOSE sent
// behind that input is read all the same, and closes the session at once.
TEST_F(TunnelPassFixture, AnAttachTheGatewayEndsWhileItsInputWaitsLeavesTheSession) {
  using robot_pty::PtyMsg;
  struct Case {
    const char* name;
    std::function<void(int64_t)> end;
    std::string status;
    bool closes_session = false;
  };
  const Case cases[] = {
      {"cancel", [&](int64_t id) { tunnel_->Cancel(id); }, "code 2: context canceled"},
      {"window overrun",
       [&](int64_t id) { tunnel_->Send(fakes::frames::Envelope(id, 70000, std::string(70000, '#'))); },
       "code 8: flow control window exceeded"},
      {"close", [&](int64_t id) { Send(id, PtyMsg::CLOSE); }, "code 2: EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const robot_pty::CreateSessionsResponse session = CreateSession();
    const int64_t before = services_.budgets.tasks->held();
    const int64_t ending = Attach(session);
    Send(ending, PtyMsg::DATA, "flood\n");
    ASSERT_NE(ReadUntil(ending, "flood flood").find("flood flood"), std::string::npos);
    // Lines in one message, within the window, of which the terminal takes about 20 KB: once its
    // echo shows that the message reaches the terminal, the rest of it waits there.
    std::string lines;
    for (int i = 0; i < 48; ++i) lines += std::string(999, '#') + "\n";
    Send(ending, PtyMsg::DATA, lines);
    ASSERT_NE(ReadUntil(ending, "#").find('#'), std::string::npos);
    c.end(ending);
    EXPECT_EQ(EndOf(ending), c.status);
    // The attach's handler has returned once its call and pumps have given back their tasks.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         services_.budgets.tasks->held() > before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_LE(services_.budgets.tasks->held(), before);

    const int64_t next = Attach(session);
    if (c.closes_session) {
      const std::string refused = EndOf(next);
      EXPECT_NE(refused.find(" Not Found"), std::string::npos) << refused;
      continue;
    }
    EXPECT_NE(ReadUntil(next, "flood flood").find("flood flood"), std::string::npos);
    Send(next, PtyMsg::CLOSE);
    EXPECT_EQ(EndOf(next), "code 2: EOF");
  }
}

// An attach reads ahead of what its login takes only so far: then it grants the gateway no more
// window, and what it holds stays bounded however much the gateway would send.
TEST_F(TunnelPassFixture, AnAttachReadsAheadOnlySoFarOfInputItsLoginDoesNotTake) {
  using robot_pty::PtyMsg;
  const robot_pty::CreateSessionsResponse session = CreateSession();
  const int64_t id = Attach(session);
  Send(id, PtyMsg::DATA, "flood\n");
  ASSERT_NE(ReadUntil(id, "flood flood").find("flood flood"), std::string::npos);
  PtyMsg message;
  message.set_type(PtyMsg::DATA);
  for (int i = 0; i < 160; ++i) message.mutable_data()->append(std::string(99, '#') + "\n");
  const std::string bytes = message.SerializeAsString();
  // As much as the robot grants, one message at a time, until no more comes for a while.
  constexpr size_t kMuchMore = 4 << 20;
  size_t sent = 0;
  for (bool granted = true; granted && sent < kMuchMore;) {
    for (size_t at = 0; at < bytes.size();) {
      const size_t size = tunnel_->TakeWindow(id, bytes.size() - at, 2s);
      if (size == 0) {
        granted = false;
        break;
      }
      tunnel_->Send(at == 0 ? fakes::frames::Envelope(id, static_cast<uint32_t>(bytes.size()), bytes.substr(0, size))
                            : fakes::frames::More(id, bytes.substr(at, size)));
      at += size;
      sent += size;
    }
  }
  // The call's window, the attach's read-ahead and one message past it, and what the terminal
  // itself takes in (tens of KB; 78 KB here).
  EXPECT_LT(sent, 65536 + support::kTerminalInputReadAhead + bytes.size() + 128 * 1024);
  tunnel_->Cancel(id);
  EXPECT_EQ(EndOf(id), "code 2: context canceled");
}

TEST_F(TunnelPassFixture, TheEndOfAPassClosesItsSessions) {
  robot_pty::CreateSessionsResponse created;
  ASSERT_TRUE(tunnel_->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created).ok());
  tunnel_->Close();
  ASSERT_EQ(pass_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pass_.get().ok());
  // The session's login has been hung up and collected: no child of ours is left (looked at
  // without reaping, which is the session table's job).
  auto no_children = [] {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!no_children() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(no_children());
  tunnel_.reset();
}

// What this process holds: threads started through support/threads.h, descriptors opened since a
// moment given (see HeldNow), and processes that descend from it.
struct Holding {
  int64_t threads = 0;
  int64_t descriptors = 0;
  int64_t processes = 0;
  bool operator==(const Holding&) const = default;
  Holding operator-(const Holding& other) const {
    return Holding{threads - other.threads, descriptors - other.descriptors, processes - other.processes};
  }
};

std::ostream& operator<<(std::ostream& out, const Holding& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.processes
             << " processes";
}

}  // namespace
}  // namespace sysservd

namespace support {
std::ostream& operator<<(std::ostream& out, const CallCost& cost) {
  return out << cost.tasks << " tasks, " << cost.descriptors << " descriptors";
}
}  // namespace support

namespace sysservd {
namespace {

// Polls `condition` until it holds, for at most `timeout`.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !condition();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The descriptors open in this process, each as its number and what it names ("7 socket:[4711]"),
// but the one that lists them.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> open;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return open;
  while (const dirent* entry = readdir(listing)) {
    const std::string fd = entry->d_name;
    if (fd == "." || fd == ".." || fd == std::to_string(dirfd(listing))) continue;
    std::error_code gone;  // closed since the listing began
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + fd, gone);
    if (!gone) open.insert(fd + " " + target.string());
  }
  closedir(listing);
  return open;
}

// What the process holds now; its descriptors are those open now that are not in `before`. A
// descriptor of `before` that closes meanwhile (one that an earlier test left, which gRPC closes
// late) counts for nothing, and one whose number was given again names something else.
Holding HeldNow(const std::set<std::string>& before) {
  Holding held;
  held.threads = support::RunningThreads();
  for (const std::string& fd : OpenDescriptors()) held.descriptors += before.contains(fd) ? 0 : 1;
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    std::string stat;
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        !std::getline(std::ifstream(entry.path() / "stat"), stat)) {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    char state = 0;
    pid_t parent = 0;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        state != 'Z') {
      parents[std::stoi(name)] = parent;
    }
  }
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == getpid()) {
        held.processes++;
        break;
      }
    }
  }
  return held;
}

// Every service of the pass with the peers it calls on this machine, and budgets that count.
class CallCostFixture : public TunnelPassFixture {
 protected:
  void SetUpServices(TunnelServices& services) override {
    auto peers = grpc::CreateChannel(peers_.address(), grpc::InsecureChannelCredentials());
    services.clients.ota = robot_ota_server::RobotOtaServer::NewStub(peers);
    services.clients.stream_video = robot_stream_video::StreamVideoService::NewStub(peers);
    services.clients.session = session_manage::SessionManageService::NewStub(peers);
    services.config.RunConfig.VideoServer.HeartTime = 1;
    services.config.RunConfig.VideoServer.ConfigFile = dir_.Write("device.json", R"({"device_id": "robot-7"})");
    services.budgets = budgets_;
  }

  // What the budgets hold, the tunnel's and the local server's.
  support::CallCost BudgetsHold() const {
    return {.tasks = budgets_.tasks->held() + local_tasks_->held(), .descriptors = budgets_.descriptors->held()};
  }

  support::Budgets budgets_{support::Budget::Make("tasks", 1000), support::Budget::Make("descriptors", 1000)};
  // A server like the local data-sync one, with a service whose streams wait for their client.
  std::shared_ptr<support::Budget> local_tasks_ = support::Budget::Make("tasks", 100);
  rpc::GrpcServerHost local_{[this] {
    rpc::HostLimits limits;
    limits.call_tasks = local_tasks_;
    return limits;
  }()};
  std::shared_ptr<fakes::EchoService> echo_ = std::make_shared<fakes::EchoService>();
  fakes::FakeRobotOtaServer ota_;
  fakes::FakeVideoServer video_;
  fakes::FakeSessionManager sessions_;
  fakes::LocalPeer peers_{{&ota_, &video_, &sessions_}};
};

// Each kind of call the tunnel serves, opened until it holds all it holds: the threads it started
// and the descriptors it opened are those its entry in the table of call costs names, and what the
// budgets hold for it, to the unit; once it has ended, all of them are back. (Of a session's tasks,
// which are its login's processes, the fake login is one process where the system's is two.)
TEST_F(CallCostFixture, EachKindOfCallHoldsWhatTheTableOfCallCostsSays) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  testing_support::LogCapture log;  // the relays log every message
  arm_server_.burst = 1;
  int ota_triggers = 0;
  std::string session;       // made by a case
  std::string kept_session;  // open throughout
  auto create_session = [&] {
    robot_pty::CreateSessionsResponse created;
    EXPECT_TRUE(tunnel_->Call("/robot_pty.PtyService/CreateSession", robot_pty::CreateSessionsRequest(), &created).ok());
    return created.sessionid().uuid();
  };
  auto close_session = [&](const std::string& id) {
    robot_pty::CloseSessionRequest close;
    close.mutable_sessionid()->set_uuid(id);
    robot_pty::CloseSessionResponse closed;
    EXPECT_TRUE(tunnel_->Call("/robot_pty.PtyService/CloseSession", close, &closed).ok());
  };
  rpctest::RegisterEchoServer(local_, echo_);
  ASSERT_TRUE(local_.Start("127.0.0.1:0").ok());
  auto local = rpctest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(local_.port()),
                                                          grpc::InsecureChannelCredentials()));
  std::unique_ptr<grpc::ClientContext> local_context;
  std::unique_ptr<grpc::ClientReaderWriter<rpctest::EchoRequest, rpctest::EchoReply>> local_stream;
  // The stream of the call that a case opened.
  int64_t stream = 0;
  auto read_until_ended = [&] {
    Status end;
    while (tunnel_->ReadMessage(stream, &end)) {
    }
    return end;
  };

  struct Case {
    const char* call;
    support::CallCost cost;
    int64_t processes;  // of its tasks
    std::function<void()> open, end;
  };
  const Case cases[] = {
      {"a call on the local server that waits for its client", support::kServedCall, 0,
       [&] {
         local_context = std::make_unique<grpc::ClientContext>();
         local_stream = local->Bidi(local_context.get());
         rpctest::EchoReply reply;
         ASSERT_TRUE(local_stream->Write(rpctest::EchoRequest()) && local_stream->Read(&reply));
       },
       [&] {
         local_stream->WritesDone();
         EXPECT_TRUE(local_stream->Finish().ok());
       }},
      {"an OTA trigger that waits for the OTA server", support::kServedCall, 0,
       [&] {
         ota_.Hold();
         stream = tunnel_->NextStreamId();
         tunnel_->NewStream(stream, "/robot_ota.RobotOTAService/OperationOTA");
         tunnel_->SendMessage(stream, robot_ota::OperationOTAReq().SerializeAsString());
         tunnel_->HalfClose(stream);
         ASSERT_TRUE(ota_.WaitStarted(++ota_triggers));
       },
       [&] {
         ota_.Release();
         EXPECT_TRUE(read_until_ended().ok());
       }},
      {"an arm-control relay", {.tasks = support::kServedCall.tasks + support::kArmRelay.tasks}, 0,
       [&] {
         stream = tunnel_->NextStreamId();
         tunnel_->NewStream(stream, "/arm_control.ArmControlProxyServer/ArmControl");
         Status end;
         ASSERT_TRUE(tunnel_->ReadMessage(stream, &end)) << end.message();  // the arm server's greeting
       },
       [&] {
         tunnel_->HalfClose(stream);
         EXPECT_EQ(read_until_ended().message(), "EOF");
       }},
      {"a video stream's heartbeat", support::kVideoHeartbeat, 0,
       [&] {
         const size_t beats = sessions_.Locked([&] { return sessions_.beats.size(); });
         robot_stream_video::OpenStreamVideoResp opened;
         ASSERT_TRUE(tunnel_->Call("/robot_stream_video.StreamVideoService/OpenStreamVideo",
                                   robot_stream_video::OpenStreamVideoReq(), &opened).ok());
         // A beat has gone out: its sender runs, and the receiver was started before it.
         ASSERT_TRUE(sessions_.WaitFor([&] { return sessions_.beats.size() > beats; }));
       },
       [&] {
         google::protobuf::Empty closed;
         EXPECT_TRUE(tunnel_->Call("/robot_stream_video.StreamVideoService/CloseStreamVideo",
                                   robot_stream_video::CloseStreamVideoReq(), &closed).ok());
         EXPECT_TRUE(services_.video_state->WaitForNoHeartbeats(10s));
       }},
      {"a terminal session", support::kTerminalSession, support::kTerminalSession.tasks,
       [&] { session = create_session(); },
       [&] { close_session(session); }},
      {"an attach to a terminal session",
       {.tasks = support::kServedCall.tasks + support::kTerminalAttach.tasks,
        .descriptors = support::kTerminalAttach.descriptors},
       0,
       [&] {
         stream = tunnel_->NextStreamId();
         tunnel_->NewStream(stream, "/robot_pty.PtyService/AttachSession");
         robot_pty::PtyMsg attach;
         attach.set_type(robot_pty::PtyMsg::ATTACH);
         attach.mutable_sessionid()->set_uuid(kept_session);
         tunnel_->SendMessage(stream, attach.SerializeAsString());
         // Both pumps run: what is typed comes back.
         Send(stream, robot_pty::PtyMsg::DATA, "attached\n");
         ASSERT_NE(ReadUntil(stream, "echo: attached").find("echo: attached"), std::string::npos);
       },
       [&] {
         tunnel_->Cancel(stream);
         read_until_ended();
       }},
  };

  // Everything the process starts once, and the connections to the peers, before the counts: each
  // kind of call is made once. A session stays open throughout, so that the reaper of the tunnel's
  // logins runs throughout.
  kept_session = create_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_NO_FATAL_FAILURE(c.open());
    c.end();
  }

  // What the process and the budgets hold once the calls above have given all back (the kept
  // session's among it), and again once each call has ended; the descriptors open then.
  const support::CallCost idle_budgets = support::kTerminalSession;
  std::set<std::string> idle_descriptors;
  Holding idle;
  ASSERT_TRUE(Eventually([&] {
    if (BudgetsHold() != idle_budgets) return false;
    idle_descriptors = OpenDescriptors();
    idle = HeldNow(idle_descriptors);
    return idle == HeldNow(idle_descriptors) && OpenDescriptors() == idle_descriptors;
  })) << "the budgets hold " << BudgetsHold() << "; held " << idle << ", then " << HeldNow(idle_descriptors);
  // Settles at `threads` and `descriptors`; gives what it holds.
  auto settles_at = [&](int64_t threads, int64_t descriptors, Holding* held) {
    return Eventually([&] {
      *held = HeldNow(idle_descriptors);
      return held->threads == threads && held->descriptors == descriptors;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_NO_FATAL_FAILURE(c.open());
    Holding held;
    EXPECT_TRUE(settles_at(idle.threads + c.cost.tasks - c.processes, idle.descriptors + c.cost.descriptors, &held))
        << "it holds " << held - idle << "; the table says " << c.cost.tasks << " tasks (" << c.processes
        << " of them processes) and " << c.cost.descriptors << " descriptors";
    EXPECT_GE(held.processes - idle.processes, c.processes > 0 ? 1 : 0) << "(processes)";
    EXPECT_LE(held.processes - idle.processes, c.processes) << "(processes)";
    EXPECT_EQ(BudgetsHold(), (support::CallCost{.tasks = idle_budgets.tasks + c.cost.tasks,
                                                .descriptors = idle_budgets.descriptors + c.cost.descriptors}))
        << "(what the budgets hold)";
    c.end();
    EXPECT_TRUE(Eventually([&] { return (held = HeldNow(idle_descriptors)) == idle; }))
        << "it holds " << held - idle << " once ended";
    EXPECT_TRUE(Eventually([&] { return BudgetsHold() == idle_budgets; }))
        << "the budgets hold " << BudgetsHold() << " once it ended, " << idle_budgets << " before";
  }
}

// A pass whose path to the gateway goes silent (a relay that stops passing bytes on) once the
// tunnel is open: the keepalive of the pass's channel ends the tunnel, and the next pass opens a
// new one.
class SilentPathFixture : public TunnelPassFixture {
 protected:
  std::string TunnelUrl() override {
    if (relay_ == nullptr) relay_ = std::make_unique<fakes::SilentRelay>(gateway_.port());
    return relay_->address();
  }

  std::unique_ptr<fakes::SilentRelay> relay_;
};

TEST_F(SilentPathFixture, TheKeepaliveEndsTheTunnelAndTheNextPassOpensANewOne) {
  relay_->GoSilent();
  // A ping after 10 s goes unanswered for 5 s.
  ASSERT_EQ(pass_.wait_for(25s), std::future_status::ready) << "the tunnel outlived its silent path";
  Status ended = pass_.get();
  EXPECT_EQ(ended.code(), Code::kUnavailable) << ended.message();

  StartPass();
  tunnel_ = gateway_.Accept();
  ASSERT_NE(tunnel_, nullptr);
  google::protobuf::Empty empty;
  utils::ServiceVersion version;
  EXPECT_TRUE(tunnel_->Call("/robot_pty.PtyService/GetVersion", empty, &version).ok());
}

// gRPC stops pinging after two pings with nothing else sent, unless told otherwise. The tunnel
// sends nothing while no call is open, so the path goes silent here at the third ping of an idle
// tunnel, which the relay drops: that ping is never answered. (The keepalive is shortened, so that
// three pings take seconds, not half a minute.)
TEST(TunnelKeepaliveTest, AnIdleTunnelGoesOnPinging) {
  fakes::TestGateway gateway;
  gateway.Start();
  fakes::SilentRelay relay(gateway.port(), /*silent_at_idle_ping=*/3);
  auto channel = grpc::CreateCustomChannel(relay.address(), grpc::InsecureChannelCredentials(),
                                           TunnelChannelArguments({.time = 1s, .timeout = 1s}));
  auto server = std::make_shared<tunnel::ReverseTunnelServer>(revtunnel::v1::TunnelService::NewStub(channel));
  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  std::future<Status> serving = std::async(std::launch::async, [&] { return server->Serve(root, {}); });
  // Ends the tunnel however the test ends.
  std::unique_ptr<rpc::Context, void (*)(rpc::Context*)> stop(root.get(), [](rpc::Context* c) { c->Cancel(); });
  std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway.Accept();
  ASSERT_NE(tunnel, nullptr);
  // Three pings a second apart, then a second for the answer.
  ASSERT_EQ(serving.wait_for(15s), std::future_status::ready) << "the tunnel outlived its silent path";
  EXPECT_EQ(serving.get().code(), Code::kUnavailable);
}

// OTA triggers through a whole pass, at an OTA server that holds every install, with the bound on
// an install made short (the daemon's is half an hour) and two unanswered installs allowed: a
// trigger after the bound starts a new install, the one after that is refused at once, and once
// the OTA server answers, the held triggers have their results and the next trigger its install.
class ShortInstallBoundFixture : public TunnelPassFixture {
 protected:
  static constexpr auto kLongest = 200ms;
  void SetUpServices(TunnelServices& services) override {
    services.clients.ota = robot_ota_server::RobotOtaServer::NewStub(ota_peer_.Channel());
    services.ota_installs = std::make_shared<OtaInstalls>(OtaInstalls::Limits{.longest = kLongest, .unanswered = 2});
  }
  void TearDown() override {
    ota_.Release();
    TunnelPassFixture::TearDown();
  }

  // A trigger through the tunnel, on a thread of its own.
  std::future<Status> Trigger(robot_ota::OperationOTAResp* response) {
    return std::async(std::launch::async, [this, response] {
      return tunnel_->Call("/robot_ota.RobotOTAService/OperationOTA", robot_ota::OperationOTAReq(), response, 1, 30s);
    });
  }

  fakes::FakeRobotOtaServer ota_;
  fakes::LocalPeer ota_peer_{&ota_};
};

TEST_F(ShortInstallBoundFixture, AnInstallUnansweredTooLongHoldsNoLaterTrigger) {
  ota_.Hold();
  ota_.SetResult(robot_ota_server::SUCCESS);
  std::vector<robot_ota::OperationOTAResp> responses(2);
  std::vector<std::future<Status>> held;
  for (int install = 1; install <= 2; ++install) {
    held.push_back(Trigger(&responses[install - 1]));
    ASSERT_TRUE(ota_.WaitStarted(install)) << ota_.started() << " installs started";
    std::this_thread::sleep_for(kLongest + 50ms);
  }
  robot_ota::OperationOTAResp response;
  Status refused = Trigger(&response).get();
  EXPECT_EQ(refused.code(), Code::kResourceExhausted) << refused.message();
  EXPECT_TRUE(refused.message().starts_with("the OTA server has left 2 installs unanswered")) << refused.message();
  EXPECT_EQ(ota_.started(), 2);

  ota_.Release();
  for (int trigger = 0; trigger < 2; ++trigger) {
    Status status = held[trigger].get();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(responses[trigger].code(), robot_ota_server::SUCCESS);
  }
  EXPECT_FALSE(ota_.TakeCancelled());
  Status next = tunnel_->Call("/robot_ota.RobotOTAService/OperationOTA", robot_ota::OperationOTAReq(), &response);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(response.code(), robot_ota_server::SUCCESS);
  EXPECT_EQ(ota_.started(), 3);
}


// A gateway that sends one message larger than the tunnel's memory quota: gRPC refuses it once the
// quota is full rather than once it has all come, the pass ends saying so, and the next pass
// serves.
TEST_F(TunnelPassFixture, AMessageLargerThanTheQuotaEndsThePassAndTheNextServes) {
  // gRPC is shut down with the program rather than with this test's gateway: its shutdown waits for
  // the poller it runs for a connection whose writes could not all go out at once (the gateway's
  // message), which looks again only every 10 s.
  grpc_init();
  const size_t quota = support::DialledPeerQuota(support::DialledPeer::kTunnelGateway, services_.budgets);
  const int64_t id = tunnel_->NextStreamId();
  const std::string large(2 * quota, 'x');
  tunnel_->SendAll({fakes::frames::NewStream(id, "/robot_ping.RobotPingService/Ping"),
                    fakes::frames::Envelope(id, static_cast<uint32_t>(large.size()), large)});
  ASSERT_EQ(pass_.wait_for(30s), std::future_status::ready) << "the pass outlived the message";
  Status ended = pass_.get();
  EXPECT_EQ(ended.code(), Code::kResourceExhausted) << ended.message();
  EXPECT_EQ(ended.message(), support::QuotaRefused(support::DialledPeer::kTunnelGateway, gateway_.address(), quota));

  StartPass();
  tunnel_ = gateway_.Accept();
  ASSERT_NE(tunnel_, nullptr);
  robot_ping::PingRequest ping;
  ping.set_data("after");
  robot_ping::PingResponse pong;
  Status answered = tunnel_->Call("/robot_ping.RobotPingService/Ping", ping, &pong);
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(pong.data(), "after");
}

// What a gateway rightly sends stays within the tunnel's quota, however far ahead of the robot's
// reading it gets: a call under REVISION_ZERO whose handler takes nothing for a while holds up the
// tunnel's reading thread, and gRPC holds what comes behind only as far as the stream's window lets
// it come. Twice the quota sent meanwhile is all served, and the tunnel goes on.
TEST(TunnelQuotaTest, AGatewayFarAheadOfAHandlerIsHeldBackNotRefused) {
  fakes::TestGateway gateway;
  gateway.Start();
  const support::Budgets budgets = support::UnlimitedBudgets();
  support::Result<std::shared_ptr<grpc::Channel>> channel =
      support::Dial(gateway.address(), grpc::InsecureChannelCredentials(), TunnelChannelArguments(),
                    support::DialledPeer::kTunnelGateway, budgets);
  ASSERT_TRUE(channel.ok()) << channel.status().message();
  auto server = std::make_shared<tunnel::ReverseTunnelServer>(revtunnel::v1::TunnelService::NewStub(*channel));
  rpctest::RegisterEchoServer(*server, std::make_shared<fakes::EchoService>());
  auto root = rpc::Context::WithCancel(rpc::Context::Background());
  std::future<Status> serving = std::async(std::launch::async, [&] { return server->Serve(root, {}); });
  // Ends the tunnel however the test ends.
  std::unique_ptr<rpc::Context, void (*)(rpc::Context*)> stop(root.get(), [](rpc::Context* c) { c->Cancel(); });
  std::shared_ptr<fakes::GatewayTunnel> tunnel = gateway.Accept();
  ASSERT_NE(tunnel, nullptr);

  const size_t quota = support::DialledPeerQuota(support::DialledPeer::kTunnelGateway, budgets);
  constexpr size_t kMessage = 4 << 20;
  const size_t messages = 2 * quota / kMessage;
  const int64_t id = tunnel->NextStreamId();
  tunnel->NewStream(id, "/rpctest.Echo/Bidi", /*revision=*/0);
  rpctest::EchoRequest request;
  request.set_text("first");
  request.set_sleep_ms(2000);
  tunnel->SendMessage(id, request.SerializeAsString());
  request.set_sleep_ms(0);
  request.set_payload(std::string(kMessage, 'x'));
  for (size_t message = 0; message < messages; ++message) {
    request.set_text("behind " + std::to_string(message));
    tunnel->SendMessage(id, request.SerializeAsString());
  }
  tunnel->HalfClose(id);

  for (size_t message = 0; message <= messages; ++message) {
    Status end;
    std::optional<std::string> bytes = tunnel->ReadMessage(id, &end, 30s);
    ASSERT_TRUE(bytes.has_value()) << "reply " << message << ": " << end.message();
    rpctest::EchoReply reply;
    ASSERT_TRUE(reply.ParseFromString(*bytes));
    EXPECT_EQ(reply.text(), message == 0 ? "first" : "behind " + std::to_string(message - 1));
  }
  EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout) << serving.get().message();
}

}  // namespace
}  // namespace sysservd
