// Connection failures an operator can see: why a connection to one of the daemon's peers fails, in
// the words gRPC uses for it, logged once for each new reason rather than once for each retry.
//
// gRPC retries a failing connection by itself and keeps the reason to itself: its channel state
// says only TRANSIENT_FAILURE, and the handshake error reaches gRPC's own log at best (a peer name
// that the certificate does not carry only at info level). Two ways in:
//   - calls through a channel end with a status that carries the reason; an interceptor made by
//     ReportCallFailures hands every call's outcome to a ConnectionFailures;
//   - a channel that is only waited on (the tunnel's) is asked with ConnectFailure.

#ifndef SYSSERVD_SUPPORT_CONNECTION_FAILURES_H_
#define SYSSERVD_SUPPORT_CONNECTION_FAILURES_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/client_interceptor.h>

namespace support {

// The failures of the connection to one peer, told in the log at error level as
//   <peer> unavailable: <reason>
// A failure is logged when its reason differs from the one before it; while the same reason
// repeats (as it does on every retry) nothing more is logged. Once the peer has been reached, the
// next failure is logged whatever its reason.
//
// Thread-safe; not copyable.
class ConnectionFailures {
 public:
  // `peer` names the peer in the lines, e.g. "Tunnel (gateway.example.com:443)".
  explicit ConnectionFailures(std::string peer);
  ConnectionFailures(const ConnectionFailures&) = delete;
  ConnectionFailures& operator=(const ConnectionFailures&) = delete;

  // A connection attempt or a call failed for `reason`.
  void Failed(std::string_view reason);
  // A call got through to the peer.
  void Reached();

 private:
  const std::string peer_;
  std::mutex mu_;
  std::optional<std::string> last_reason_;  // of the current row of failures; guarded by mu_
};

// Why `channel` cannot connect, as gRPC gives it, e.g. "failed to connect to all addresses; last
// error: UNKNOWN: ipv4:10.0.0.7:443: Peer name gw.example.com is not in peer certificate".
// nullopt when the channel is not failing. Sends nothing to the peer; returns at once on a
// failing channel. Meant for a channel in TRANSIENT_FAILURE: on an idle one it starts connecting,
// and on a connecting one it waits for the attempt, at most a second.
std::optional<std::string> ConnectFailure(const std::shared_ptr<grpc::Channel>& channel);

// An interceptor for a channel's calls: a call that ends with code 14 (unavailable: gRPC's code for
// a connection that cannot be made or was lost) is a failure with the status message as reason;
// a call that ends with any other code except deadline exceeded and cancelled (which come from
// this side and say nothing about the connection) has reached the peer.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> ReportCallFailures(
    std::shared_ptr<ConnectionFailures> failures);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_CONNECTION_FAILURES_H_
