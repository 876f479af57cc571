#include "daemon/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <grpc/support/sync.h>

// gRPC's socket mutator is only forward-declared in its installed headers. These definitions
// mirror the ones libgrpc is built with (checked against the installed library by the tests):
// the mutator starts with its vtable pointer and reference count, and gRPC calls mutate_fd_2
// (or mutate_fd) for each socket it creates.
enum grpc_fd_usage {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
};
struct grpc_mutate_socket_info {
  int fd;
  grpc_fd_usage usage;
};
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace sysservd {

grpc::ChannelArguments KeepaliveChannelArguments(const PingKeepalive& keepalive, PingWhen when) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  const bool always = when == PingWhen::kAlways;
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, always ? 1 : 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, always ? 0 : 2);
  SetTcpKeepalive(args, TcpKeepalive{});
  return args;
}

support::Status ApplyTcpKeepalive(int fd, const TcpKeepalive& keepalive) {
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, keepalive.idle_seconds},
      {IPPROTO_TCP, TCP_KEEPINTVL, keepalive.interval_seconds},
      {IPPROTO_TCP, TCP_KEEPCNT, keepalive.probes},
  };
  for (const Option& option : options) {
    if (setsockopt(fd, option.level, option.name, &option.value, sizeof(option.value)) != 0) {
      return support::Status::Error(std::string("setsockopt: ") + std::strerror(errno));
    }
  }
  return support::Status();
}

namespace {

struct KeepaliveMutator {
  grpc_socket_mutator base;  // must come first: gRPC sees only this
  TcpKeepalive keepalive;
};

KeepaliveMutator* Self(grpc_socket_mutator* mutator) { return reinterpret_cast<KeepaliveMutator*>(mutator); }

bool MutateFd(int fd, grpc_socket_mutator* mutator) {
  return ApplyTcpKeepalive(fd, Self(mutator)->keepalive).ok();
}

bool MutateFd2(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator) {
  // Listening and accepted sockets of servers are none of our business.
  if (info->usage != GRPC_FD_CLIENT_CONNECTION_USAGE) return true;
  return MutateFd(info->fd, mutator);
}

int Compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  const TcpKeepalive& x = Self(a)->keepalive;
  const TcpKeepalive& y = Self(b)->keepalive;
  if (x.idle_seconds != y.idle_seconds) return x.idle_seconds < y.idle_seconds ? -1 : 1;
  if (x.interval_seconds != y.interval_seconds) return x.interval_seconds < y.interval_seconds ? -1 : 1;
  if (x.probes != y.probes) return x.probes < y.probes ? -1 : 1;
  return 0;
}

void Destroy(grpc_socket_mutator* mutator) { delete Self(mutator); }

const grpc_socket_mutator_vtable kVtable = {MutateFd, Compare, Destroy, MutateFd2};

}  // namespace

void SetTcpKeepalive(grpc::ChannelArguments& args, const TcpKeepalive& keepalive) {
  auto* mutator = new KeepaliveMutator{{}, keepalive};
  grpc_socket_mutator_init(&mutator->base, &kVtable);
  args.SetSocketMutator(&mutator->base);  // the arguments own it from here
}

}  // namespace sysservd
