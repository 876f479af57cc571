// Keepalive options of the daemon's long-lived client connections (the tunnel's, the OTA
// server's): HTTP/2 pings, and TCP options, which gRPC applies to every socket a channel opens
// through a socket mutator handed over in the channel arguments.

#ifndef SYSSERVD_DAEMON_SOCKET_OPTIONS_H_
#define SYSSERVD_DAEMON_SOCKET_OPTIONS_H_

#include <chrono>

#include <grpcpp/support/channel_arguments.h>

#include "support/status.h"

namespace sysservd {

// How a client connection learns that its path still carries: an HTTP/2 ping every `time`, which
// must be answered within `timeout`, or the connection is closed and its calls fail.
struct PingKeepalive {
  std::chrono::milliseconds time = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// When a client connection pings.
enum class PingWhen {
  // While a call is open, no more than two pings after the last frame the client sent (gRPC's
  // defaults).
  kAfterSending,
  // Also while no call is open, and however long the client has sent nothing else.
  kAlways,
};

// The arguments of a channel whose client connections ping as `keepalive` and `when` say, and
// carry the TCP keepalive options of TcpKeepalive{}.
grpc::ChannelArguments KeepaliveChannelArguments(const PingKeepalive& keepalive, PingWhen when);

// Keepalive probing of a TCP connection: first probe after 600 s idle, then every 75 s,
// the connection dropped after 9 unanswered probes.
struct TcpKeepalive {
  int idle_seconds = 600;
  int interval_seconds = 75;
  int probes = 9;
};

// Switches TCP keepalive on for `fd` and sets TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, in this
// order; the first option that cannot be set ends it with "setsockopt: <reason>".
support::Status ApplyTcpKeepalive(int fd, const TcpKeepalive& keepalive);

// Makes every client connection of a channel made with `args` carry `keepalive`.
void SetTcpKeepalive(grpc::ChannelArguments& args, const TcpKeepalive& keepalive);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SOCKET_OPTIONS_H_
