#include "support/endpoint.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/connection_failures.h"
#include "support/files.h"

namespace support {

namespace {

// Appends to `usable` the certificates of `piece` that parse, each written out again.
void AppendCertificates(std::string_view piece, std::string& usable) {
  BIO* bio = BIO_new_mem_buf(piece.data(), static_cast<int>(piece.size()));
  if (bio == nullptr) return;
  while (BIO_pending(bio) > 0) {
    int before = BIO_pending(bio);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      BIO* out = BIO_new(BIO_s_mem());
      char* data = nullptr;
      if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        long size = BIO_get_mem_data(out, &data);
        if (size > 0) usable.append(data, static_cast<size_t>(size));
      }
      BIO_free(out);
      X509_free(cert);
    } else if (BIO_pending(bio) >= before) {
      break;  // nothing consumed: no further block
    }
  }
  BIO_free(bio);
}

// The PEM certificates in `pem` that parse, each written out again. Blocks that are not
// certificates, or do not decode, are left out: gRPC stops loading a bundle at the first block it
// cannot parse, which would silently drop every certificate after it. Nor may a broken block
// take others with it: given the rest of the bundle, the PEM reader reads a block cut short (or
// whose END line is damaged) on into the next one and fails both. So the bundle is cut before
// every line that begins with "-----BEGIN" (where the reader too starts a block, and only there),
// and each piece is read on its own; text outside the blocks is skipped, as the reader skips it.
std::string UsableCertificates(std::string_view pem) {
  std::string usable;
  while (!pem.empty()) {
    const size_t next = pem.find("\n-----BEGIN");
    const std::string_view piece = pem.substr(0, next == std::string_view::npos ? next : next + 1);
    AppendCertificates(piece, usable);
    pem.remove_prefix(piece.size());
  }
  ERR_clear_error();
  return usable;
}

std::string_view PeerName(DialledPeer peer) {
  switch (peer) {
    case DialledPeer::kTunnelGateway:
      return "the tunnel gateway";
    case DialledPeer::kOtaServer:
      return "the OTA server";
    case DialledPeer::kConfigServer:
      return "the configuration server";
    case DialledPeer::kApiServer:
      return "the robot API server";
    case DialledPeer::kArmServer:
      return "the arm-control server";
    case DialledPeer::kVideoServer:
      return "the video server";
    case DialledPeer::kSessionManager:
      return "the session manager";
  }
  return "the peer";
}

// gRPC's message for a call it ended because the channel's memory quota was full: a stream of the
// connection picked at random once what the connection holds passed the quota (code 8).
constexpr std::string_view kQuotaFull = "Buffers full";

bool IsQuotaRefusal(int code, std::string_view message) {
  return code == grpc::StatusCode::RESOURCE_EXHAUSTED && message == kQuotaFull;
}

// Tells a call that gRPC ended for want of room in the channel's quota as QuotaRefused does, where
// gRPC says only "Buffers full".
class QuotaRefusalInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit QuotaRefusalInterceptor(std::string refused) : refused_(std::move(refused)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      grpc::Status* status = methods->GetRecvStatus();
      if (IsQuotaRefusal(status->error_code(), status->error_message())) {
        *status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refused_);
      }
    }
    methods->Proceed();
  }

 private:
  const std::string refused_;  // the message of a refused call
};

class QuotaRefusalInterceptors final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit QuotaRefusalInterceptors(std::string refused) : refused_(std::move(refused)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new QuotaRefusalInterceptor(refused_);
  }

 private:
  const std::string refused_;  // the message of a refused call
};

}  // namespace

size_t DialledPeerQuota(DialledPeer peer, const Budgets& budgets) {
  // Counted in whole MiB, saturating: an unlimited budget's calls are more than any memory.
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kUnbounded = std::numeric_limits<intptr_t>::max() / 4;
  auto calls_of = [](int64_t calls, size_t each) -> int64_t {
    if (calls <= 0) return 0;
    if (calls > kUnbounded / static_cast<int64_t>(each)) return kUnbounded;
    return calls * static_cast<int64_t>(each);
  };
  const int64_t tasks = budgets.tasks == nullptr ? 0 : budgets.tasks->capacity();
  const int64_t sync_calls =
      budgets.sync_calls == nullptr ? 0 : budgets.sync_calls->capacity() / kServedCall.tasks;
  int64_t calls = 0;
  switch (peer) {
    case DialledPeer::kTunnelGateway:
      return kTunnelGatewayQuota;
    case DialledPeer::kOtaServer:
      calls = calls_of(kOtaInstallsUnanswered + 1, kSmallReply);
      break;
    case DialledPeer::kConfigServer:
      calls = calls_of(1, 2 * kConfigServerReply);
      break;
    case DialledPeer::kApiServer:
      calls = calls_of(sync_calls, kSmallReply);
      break;
    case DialledPeer::kArmServer:
      calls = calls_of(tasks / (kArmRelay.tasks + kServedCall.tasks), kStreamWindow);
      break;
    case DialledPeer::kVideoServer:
      calls = calls_of(tasks, kSmallReply);
      break;
    case DialledPeer::kSessionManager:
      calls = calls_of(tasks / kVideoHeartbeat.tasks, kStreamWindow);
      break;
  }
  const int64_t bytes = std::min(static_cast<int64_t>(kDialledConnectionMemory) + calls, kUnbounded);
  return static_cast<size_t>((bytes + kMiB - 1) / kMiB * kMiB);
}

std::string QuotaRefused(DialledPeer peer, const std::string& target, size_t quota) {
  return fmt::format(
      "{} ({}) sent more than the {} MiB its connection may hold at once (a message larger than it may rightly "
      "send): the call was refused (gRPC: {})",
      PeerName(peer), target, (quota + (1 << 20) - 1) >> 20, kQuotaFull);
}

Status ExplainQuotaRefusal(const Status& status, DialledPeer peer, const std::string& target,
                           const Budgets& budgets) {
  if (!IsQuotaRefusal(static_cast<int>(status.code()), status.message())) return status;
  return Status(Code::kResourceExhausted, QuotaRefused(peer, target, DialledPeerQuota(peer, budgets)));
}

Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target,
                                            const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                                            const grpc::ChannelArguments& args, DialledPeer peer,
                                            const Budgets& budgets, const std::string& name) {
  const size_t quota_bytes = DialledPeerQuota(peer, budgets);
  // The arguments keep the quota: the channel, its connections and their buffers hold it.
  grpc::ResourceQuota quota(fmt::format("{} ({})", PeerName(peer), target));
  quota.Resize(quota_bytes);
  grpc::ChannelArguments with_quota = args;
  with_quota.SetResourceQuota(quota);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  if (!name.empty()) {
    interceptors.push_back(std::make_unique<QuotaRefusalInterceptors>(QuotaRefused(peer, target, quota_bytes)));
    interceptors.push_back(
        ReportCallFailures(std::make_shared<ConnectionFailures>(fmt::format("{} ({})", name, target))));
  }
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, credentials, with_quota,
                                                                         std::move(interceptors));
  // gRPC gives a channel that fails every call for a target it cannot use; a fresh channel to a
  // usable target is idle. An empty target (an endpoint left out of the configuration) is not
  // refused here: like an unreachable peer, it shows as the error of the first call through it.
  if (channel == nullptr || (!target.empty() && channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)) {
    return Status::Error("failed to dial gRPC server: the target uri is not valid: " + target);
  }
  return channel;
}

Result<std::string> RootCertificates(const std::string& ca_bundle_path) {
  Result<std::string> content = ReadWholeFile(ca_bundle_path, kMaxCaBundleBytes);
  if (!content.ok()) return content.status().Wrap("unable to load ca-certificates: ");
  std::string usable = UsableCertificates(*content);
  if (usable.empty()) {
    return Status::Error("unable to load ca-certificates: credentials: failed to append certificates");
  }
  return usable;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(
    bool secure, const std::string& ca_bundle_path) {
  if (!secure) return grpc::InsecureChannelCredentials();
  auto roots = RootCertificates(ca_bundle_path);
  if (!roots.ok()) return roots.status();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  return grpc::SslCredentials(options);
}

Result<std::shared_ptr<grpc::Channel>> GrpcEndpoint::GetGrpcConnection(DialledPeer peer, const Budgets& budgets,
                                                                       const std::string& name,
                                                                       const grpc::ChannelArguments& args) const {
  auto creds = TransportCredentials(IsSecure);
  if (!creds.ok()) return creds.status();
  return Dial(Url, *creds, args, peer, budgets, name);
}

Result<std::shared_ptr<grpc::Channel>> GrpcEndpoint::GetGrpcConnectionWithKeepalive(DialledPeer peer,
                                                                                    const Budgets& budgets) const {
  auto creds = TransportCredentials(IsSecure);
  if (!creds.ok()) return creds.status();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = Dial(Url, *creds, args, peer, budgets);
  if (!channel.ok()) return channel;
  (*channel)->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME));
  return channel;
}

}  // namespace support
