#include "support/connection_failures.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/interceptor.h>

#include "support/log.h"

namespace support {

ConnectionFailures::ConnectionFailures(std::string peer) : peer_(std::move(peer)) {}

void ConnectionFailures::Failed(std::string_view reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_reason_ == reason) return;
    last_reason_ = std::string(reason);
  }
  log::Errorf("{} unavailable: {}", peer_, reason);
}

void ConnectionFailures::Reached() {
  std::lock_guard<std::mutex> lock(mu_);
  last_reason_.reset();
}

namespace {

// A method no peer is asked for: the probe never leaves the process.
constexpr char kProbeMethod[] = "/sysservd.ConnectionProbe/Probe";

// How long a probe waits for a connection attempt in progress.
constexpr auto kProbeDeadline = std::chrono::seconds(1);

// Call credentials that stop every call they are asked for, and remember that they were asked.
class StopHere final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit StopHere(std::shared_ptr<std::atomic<bool>> asked) : asked_(std::move(asked)) {}

  bool IsBlocking() const override { return false; }

  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>*) override {
    asked_->store(true);
    return grpc::Status(grpc::StatusCode::CANCELLED, "connection probe");
  }

 private:
  std::shared_ptr<std::atomic<bool>> asked_;
};

}  // namespace

// gRPC 1.51 has no public call that gives a channel's connection error, so the channel is asked
// the way its users would find out: with a call that does not wait for the channel to be ready.
// On a failing channel such a call fails at once, and its status is the error of the last
// connection attempt (measured: "failed to connect to all addresses; last error: ..."). The other
// ways were worse: channelz needs the channel's id, which the C++ API does not give out, and its
// trace texts are no interface; gRPC's log has the reason only at a level that is off by default.
//
// The channel may have become ready since its state was read, so the probe must never reach a
// peer. It carries call credentials that refuse: gRPC applies call credentials only once the call
// has a connection, so on a ready secure channel the probe ends there with nothing sent, and a
// plaintext channel refuses call credentials outright (code 16, measured). Either way the call
// was not stopped by a connection failure, and the channel is reported as not failing.
//
// Each of these is measured behaviour, not a promise of gRPC's: when gRPC is upgraded, run
// ConnectionFailuresTest.ConnectFailureGivesTheReasonOfAFailingChannelAndSendsNothing (in
// support_test) again, which checks all of them.
std::optional<std::string> ConnectFailure(const std::shared_ptr<grpc::Channel>& channel) {
  auto asked = std::make_shared<std::atomic<bool>>(false);
  grpc::ClientContext context;
  context.set_credentials(grpc::MetadataCredentialsFromPlugin(std::make_unique<StopHere>(asked)));
  context.set_deadline(std::chrono::system_clock::now() + kProbeDeadline);
  grpc::Slice empty;
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> ended;
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&context, kProbeMethod, grpc::StubOptions(), &request, &response,
                 [&ended](grpc::Status status) { ended.set_value(std::move(status)); });
  const grpc::Status status = ended.get_future().get();
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE || asked->load()) return std::nullopt;
  return status.error_message();
}

namespace {

class CallOutcome final : public grpc::experimental::Interceptor {
 public:
  explicit CallOutcome(std::shared_ptr<ConnectionFailures> failures) : failures_(std::move(failures)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status& status = *methods->GetRecvStatus();
      switch (status.error_code()) {
        case grpc::StatusCode::UNAVAILABLE:
          failures_->Failed(status.error_message());
          break;
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::CANCELLED:
          break;
        default:
          failures_->Reached();
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<ConnectionFailures> failures_;
};

class CallOutcomeFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CallOutcomeFactory(std::shared_ptr<ConnectionFailures> failures) : failures_(std::move(failures)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new CallOutcome(failures_);
  }

 private:
  std::shared_ptr<ConnectionFailures> failures_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> ReportCallFailures(
    std::shared_ptr<ConnectionFailures> failures) {
  return std::make_unique<CallOutcomeFactory>(std::move(failures));
}

}  // namespace support
