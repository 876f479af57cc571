// GrpcEndpoint: the configuration of one outgoing gRPC endpoint and the connections made from it.

#ifndef SYSSERVD_SUPPORT_ENDPOINT_H_
#define SYSSERVD_SUPPORT_ENDPOINT_H_

#include <cstddef>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "support/budget.h"
#include "support/call_costs.h"
#include "support/status.h"

namespace support {

// The system's CA bundle, which secure endpoints trust.
inline constexpr char kCaBundlePath[] = "/etc/ssl/certs/ca-certificates.crt";
// The most a CA bundle may hold. The system's is some 200 KiB (about 150 certificates); a bundle
// with every certificate an administrator might add stays far below this.
inline constexpr size_t kMaxCaBundleBytes = 16 << 20;

// Copyable value, filled once from configuration (YAML keys "Url" and "IsSecure").
struct GrpcEndpoint {
  std::string Url;        // gRPC target, e.g. "host:443"
  bool IsSecure = false;  // TLS with the system CA bundle; plaintext otherwise

  // A lazy connection to a peer of kind `peer` (see Dial): no network I/O happens until the first
  // call, and the channel reconnects by itself. Errors: "unable to load ca-certificates: <cause>"
  // when the bundle cannot be read or has no usable certificate; "failed to dial gRPC server:
  // <cause>" for a target gRPC refuses. With a `name`, calls through the connection that fail for a
  // transport reason are logged under "<name> (<Url>)" (support/connection_failures.h). `args` are
  // the channel's arguments.
  Result<std::shared_ptr<grpc::Channel>> GetGrpcConnection(
      DialledPeer peer, const Budgets& budgets, const std::string& name = "",
      const grpc::ChannelArguments& args = grpc::ChannelArguments()) const;
  // Dials and waits, with no deadline, until the connection is ready; keepalive pings every 10 s
  // (1 s to answer), also while no call is open.
  Result<std::shared_ptr<grpc::Channel>> GetGrpcConnectionWithKeepalive(DialledPeer peer,
                                                                        const Budgets& budgets) const;
};

// The memory quota of the channel to a peer of kind `peer`, in bytes, a whole number of MiB
// (call_costs.h): kDialledConnectionMemory and what the calls open on it at once may be sent ahead
// of the daemon's readers, as many calls as `budgets` let be open at once: an Install for each
// install the OTA server may leave unanswered and the next; a GetBoardInfo for each data-sync call;
// an ArmControl stream for each relay (which holds its call's task besides) and an
// UpdateSessionState stream for each heartbeat that the task budget holds; a call to the video
// server for each of its tasks. Budgets that never refuse give a quota that never does either.
size_t DialledPeerQuota(DialledPeer peer, const Budgets& budgets);

// A lazy connection to `target`, a peer of kind `peer`: every channel the daemon makes is made
// here. It has a memory quota of its own, DialledPeerQuota(peer, budgets), whatever `args` say.
// With a `name`, a call that gRPC ends because the quota is full ends with code 8 and the message
// of QuotaRefused (and calls that fail for a transport reason are logged, as for
// GetGrpcConnection). Without one the channel has no interceptor: an interceptor costs each
// operation of a call a second pass through gRPC's core (an empty batch started to complete it),
// which the tunnel's one stream would pay on every frame; its user tells a refusal with
// ExplainQuotaRefusal. Errors as for GetGrpcConnection.
Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target,
                                            const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                                            const grpc::ChannelArguments& args, DialledPeer peer,
                                            const Budgets& budgets, const std::string& name = "");

// How a call to `target`, a peer of kind `peer` whose channel has a quota of `quota` bytes, ends
// when gRPC refused what the peer sent for want of room in the quota (gRPC's own message is
// "Buffers full"): "<peer> (<target>) sent more than the <n> MiB its connection may hold at once
// (a message larger than it may rightly send): the call was refused (gRPC: Buffers full)".
std::string QuotaRefused(DialledPeer peer, const std::string& target, size_t quota);

// How a call through a channel of Dial's to `target`, a peer of kind `peer` dialled within
// `budgets`, that ended with `status` is told: a call that gRPC ended for want of room in the
// channel's quota (code 8, "Buffers full") as QuotaRefused says, any other as it is.
Status ExplainQuotaRefusal(const Status& status, DialledPeer peer, const std::string& target,
                           const Budgets& budgets);

// The certificates of `ca_bundle_path` that parse, as one PEM bundle; what TLS credentials trust.
// A block that does not (not a certificate, damaged, cut short) is left out and costs no other.
// Errors as for GetGrpcConnection.
Result<std::string> RootCertificates(const std::string& ca_bundle_path = kCaBundlePath);

// TLS credentials trusting RootCertificates(`ca_bundle_path`), or plaintext ones.
Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(
    bool secure, const std::string& ca_bundle_path = kCaBundlePath);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_ENDPOINT_H_
