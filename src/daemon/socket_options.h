// TCP options for the tunnel's connections. gRPC applies them to every socket a channel opens,
// through a socket mutator handed over in the channel arguments.

#ifndef SYSSERVD_DAEMON_SOCKET_OPTIONS_H_
#define SYSSERVD_DAEMON_SOCKET_OPTIONS_H_

#include <grpcpp/support/channel_arguments.h>

#include "support/status.h"

namespace sysservd {

// Keepalive probing of the tunnel's TCP connection: first probe after 600 s idle, then every 75 s,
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
