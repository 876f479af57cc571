#include "support/connection_failures.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "fakes/local_peer.h"
#include "support/endpoint.h"
#include "support/log_capture.h"
#include "support/test_tls.h"

namespace support {
namespace {

using testing_support::LogCapture;

// The last line of `text`.
std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

TEST(ConnectionFailuresTest, OneLineForEachNewReasonInARow) {
  struct Step {
    const char* reason;  // nullptr: the peer was reached
    bool logged;
  };
  const Step steps[] = {
      {"refused", true},   {"refused", false}, {"refused", false},  // retries say nothing new
      {"reset", true},     {"refused", true},                       // each change of reason is told
      {nullptr, false},    {"refused", true},                       // a success ends the row
      {nullptr, false},    {nullptr, false},   {"refused", true},   {"refused", false},
  };
  LogCapture log;
  ConnectionFailures failures("OtaServer (127.0.0.1:1)");
  int lines = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.reason == nullptr) {
      failures.Reached();
    } else {
      failures.Failed(step.reason);
    }
    if (!step.logged) {
      EXPECT_EQ(log.Count(" unavailable: "), lines);
      continue;
    }
    EXPECT_EQ(log.Count(" unavailable: "), ++lines);
    EXPECT_NE(LastLine(log.Text()).find(std::string("[ERROR] OtaServer (127.0.0.1:1) unavailable: ") + step.reason + " "),
              std::string::npos)
        << log.Text();
  }
}

// One unary call to a method no peer has; its status.
grpc::Status CallSomething(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::Slice empty;
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> ended;
  stub.UnaryCall(&context, "/test.Nothing/Call", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) { ended.set_value(std::move(status)); });
  return ended.get_future().get();
}

// A gRPC server on 127.0.0.1 that counts the calls reaching it and answers each with code 12.
class TestServer final : grpc::CallbackGenericService {
 public:
  // On `port`, or on a free port when it is 0.
  TestServer(const std::shared_ptr<grpc::ServerCredentials>& credentials, int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() { Stop(); }

  bool started() const { return server_ != nullptr; }
  int port() const { return port_; }
  int calls() const { return calls_.load(); }
  void Stop() {
    if (server_ != nullptr) server_->Shutdown();
  }

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    ++calls_;
    return grpc::CallbackGenericService::CreateReactor(context);
  }

  std::atomic<int> calls_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Calls that fail because the connection cannot be made log gRPC's reason once, however often they
// are retried.
TEST(ConnectionFailuresTest, CallsThatCannotConnectTellWhyOnce) {
  testing_support::TestAuthority authority;
  grpc::SslServerCredentialsOptions tls;
  const testing_support::KeyAndCertificate identity = authority.Issue("peer.example");
  tls.pem_key_cert_pairs.push_back({identity.key_pem, identity.certificate_pem});
  TestServer wrong_name(grpc::SslServerCredentials(tls));
  ASSERT_TRUE(wrong_name.started());
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = authority.certificate_pem();
  const std::string closed = "127.0.0.1:" + std::to_string(fakes::FreePort());

  struct Case {
    const char* name;
    std::string target;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    std::string reason;  // the end of gRPC's message
  };
  const Case cases[] = {
      {"certificate for another host", "127.0.0.1:" + std::to_string(wrong_name.port()), grpc::SslCredentials(trust),
       "Peer name 127.0.0.1 is not in peer certificate"},
      {"nothing listening", closed, grpc::InsecureChannelCredentials(),
       "Failed to connect to remote host: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto channel =
        Dial(c.target, c.credentials, grpc::ChannelArguments(), DialledPeer::kOtaServer, UnlimitedBudgets(), "OtaServer");
    ASSERT_TRUE(channel.ok()) << channel.status().message();
    for (int call = 0; call < 3; ++call) {
      grpc::Status status = CallSomething(*channel);
      ASSERT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
      EXPECT_TRUE(status.error_message().ends_with(c.reason)) << status.error_message();
      EXPECT_EQ(log.Count("[ERROR] OtaServer (" + c.target + ") unavailable: " + status.error_message() + " "), 1)
          << log.Text();
    }
    EXPECT_EQ(log.Count(" unavailable: "), 1) << log.Text();
  }
}

// A call that reaches the peer, whatever its answer, ends the row: the same reason is told again.
TEST(ConnectionFailuresTest, AnAnsweredCallEndsTheRow) {
  int port = fakes::FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  LogCapture log;
  auto channel = Dial(target, grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), DialledPeer::kApiServer,
                      UnlimitedBudgets(), "ApiServer");
  ASSERT_TRUE(channel.ok()) << channel.status().message();
  const std::string line = "[ERROR] ApiServer (" + target + ") unavailable: ";

  EXPECT_EQ(CallSomething(*channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(CallSomething(*channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(log.Count(line), 1);

  {
    TestServer server(grpc::InsecureServerCredentials(), port);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE((*channel)->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(CallSomething(*channel).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  EXPECT_EQ(CallSomething(*channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(log.Count(line), 2) << log.Text();
}

TEST(ConnectionFailuresTest, ConnectFailureGivesTheReasonOfAFailingChannelAndSendsNothing) {
  testing_support::TestAuthority authority;
  const testing_support::KeyAndCertificate identity = authority.Issue("peer.example");
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({identity.key_pem, identity.certificate_pem});
  TestServer tls_server(grpc::SslServerCredentials(tls));
  TestServer plain_server(grpc::InsecureServerCredentials());
  ASSERT_TRUE(tls_server.started());
  ASSERT_TRUE(plain_server.started());
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = authority.certificate_pem();

  grpc::ChannelArguments as_named;  // checks the certificate for the name it carries
  as_named.SetSslTargetNameOverride("peer.example");

  // Ready channels: the probe stops on this side, whether or not they take call credentials.
  for (const auto& channel :
       {grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(tls_server.port()), grpc::SslCredentials(trust),
                                  as_named),
        grpc::CreateChannel("127.0.0.1:" + std::to_string(plain_server.port()), grpc::InsecureChannelCredentials())}) {
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(ConnectFailure(channel), std::nullopt);
    // A call of its own is counted, so the count would have shown a probe.
    EXPECT_EQ(CallSomething(channel).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  EXPECT_EQ(tls_server.calls(), 1);
  EXPECT_EQ(plain_server.calls(), 1);

  // A failing channel: the error of its connection attempt.
  auto refused = grpc::CreateChannel("127.0.0.1:" + std::to_string(fakes::FreePort()),
                                     grpc::InsecureChannelCredentials());
  grpc_connectivity_state state = refused->GetState(true);
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    ASSERT_TRUE(refused->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(10)));
    state = refused->GetState(true);
  }
  std::optional<std::string> reason = ConnectFailure(refused);
  ASSERT_NE(reason, std::nullopt);
  EXPECT_TRUE(reason->starts_with("failed to connect to all addresses; last error: ")) << *reason;
  EXPECT_TRUE(reason->ends_with("Connection refused")) << *reason;
}

}  // namespace
}  // namespace support
