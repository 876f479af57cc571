#include "rpc/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "support/log.h"
#include "support/threads.h"

namespace rpc {

namespace log = support::log;

namespace {

// How long the listener waits before it tries again an accept that failed (no descriptor, no
// memory): short enough that the port answers at once to a peer, rare enough to cost nothing.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often a connection that waits for room looks again: gRPC closes the one that makes room for
// it within moments.
constexpr std::chrono::milliseconds kRoomCheck{1};
// Connections taken from one socket before the listener looks at its wake-up descriptor again.
constexpr int kAcceptBurst = 64;

// Errors of accept that concern only the connection being taken, not the listener: that
// connection is gone, the next may be taken at once.
bool ConnectionGone(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return 0;
}

void SetPort(sockaddr_storage& address, int port) {
  uint16_t value = htons(static_cast<uint16_t>(port));
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = value;
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = value;
}

bool IsWildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return address.ss_family == AF_INET &&
         reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

support::Result<std::unique_ptr<Listener>> Listener::Bind(
    const std::string& address, std::shared_ptr<ConnectionTable> connections) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status::Error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Error(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
  }
  // IPv6 first: where its wildcard takes IPv4 peers too, IPv4's wildcard is not bound besides.
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) addresses.push_back(each);
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const addrinfo* each) { return each->ai_family == AF_INET6; });
  std::unique_ptr<Listener> listener(new Listener(address, std::move(connections)));
  std::string first_error;
  auto failed = [&](const char* step) {
    if (first_error.empty()) {
      first_error = fmt::format("listen tcp {}: {}: {}", address, step, std::strerror(errno));
    }
  };
  bool both_families = false;  // an IPv6 wildcard that takes IPv4 peers is bound
  for (const addrinfo* each : addresses) {
    sockaddr_storage where{};
    std::memcpy(&where, each->ai_addr, each->ai_addrlen);
    if (both_families && where.ss_family == AF_INET && IsWildcard(where)) continue;
    // Port 0 picks a port on the first address; the others take the same one.
    if (listener->port_ != 0) SetPort(where, listener->port_);
    // A system without IPv6 refuses the socket (EAFNOSUPPORT); its IPv4 addresses are bound alone.
    support::UniqueFd fd(
        socket(each->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol));
    if (!fd.valid()) {
      failed("socket");
      continue;
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The wildcard of IPv6 takes IPv4 peers too, as gRPC's own listener does, where the system
    // lets it.
    int off = 0;
    bool takes_ipv4 = where.ss_family == AF_INET6 &&
                      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 && IsWildcard(where);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), each->ai_addrlen) != 0) {
      failed("bind");
      continue;
    }
    if (listen(fd.get(), SOMAXCONN) != 0) {
      failed("listen");
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (listener->port_ == 0 && getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      listener->port_ = PortOf(bound);
    }
    both_families = both_families || takes_ipv4;
    listener->sockets_.push_back(std::move(fd));
  }
  freeaddrinfo(found);
  if (listener->sockets_.empty()) return Status::Error(first_error);
  listener->wake_ = support::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->wake_.valid()) {
    int err = errno;
    return Status(support::SystemErrorCode(err),
                  fmt::format("listen tcp {}: eventfd: {}", address, std::strerror(err)));
  }
  return listener;
}

Status Listener::Start(
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor, int64_t handlers) {
  acceptor_ = std::move(acceptor);
  support::Result<std::unique_ptr<Relay>> relay = Relay::Start(handlers);
  if (!relay.ok()) {
    return Status(relay.status().code(), "listen tcp " + address_ + ": " + relay.status().message());
  }
  relay_ = std::move(*relay);
  thread_ = support::TryStartThread([this] { Run(); });
  if (!thread_) {
    relay_.reset();
    return support::NoThreadFor("the listener of " + address_);
  }
  return Status();
}

void Listener::Stop() {
  if (thread_) {
    eventfd_write(wake_.get(), 1);
    thread_->join();
    thread_.reset();
  }
  relay_.reset();
  waiting_.Reset();
  sockets_.clear();
}

void Listener::Run() {
  std::vector<pollfd> watched;
  for (const support::UniqueFd& socket : sockets_) watched.push_back({socket.get(), POLLIN, 0});
  watched.push_back({wake_.get(), POLLIN, 0});
  // The errno of the last round's failed accept or shortage; 0 once a round has taken all that came.
  // A shortage is said once, however many connections meet it.
  int failing = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next_close = connections_->Tend(now);
    if (waiting_.valid()) {
      if (int err = Offer(std::move(waiting_), waiting_peer_, waiting_socket_, /*waited=*/true); err != 0) {
        failing = err;
      }
    }
    // While a connection waits for room nothing else is accepted, and after a failed accept the
    // connection it left queued keeps the sockets readable: then the pause is a wait for the
    // wake-up descriptor alone.
    const bool accepting = failing == 0 && !waiting_.valid();
    std::optional<Clock::duration> timeout;
    if (waiting_.valid()) timeout = kRoomCheck;
    if (failing != 0) timeout = kAcceptRetry;
    if (next_close) {
      timeout = std::min(timeout.value_or(Clock::duration::max()), std::max(*next_close - now, Clock::duration::zero()));
    }
    const int timeout_ms =
        timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()) : -1;
    pollfd* waited = accepting ? watched.data() : &watched.back();
    if (poll(waited, accepting ? watched.size() : 1, timeout_ms) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetry);  // not expected of poll
      continue;
    }
    if (watched.back().revents != 0) return;
    if (waiting_.valid()) continue;
    int failed = 0;
    for (size_t i = 0; i + 1 < watched.size(); ++i) {
      if (int err = TakeWaiting(watched[i].fd); err != 0) failed = err;
    }
    if (failed != 0 && failing == 0) {
      log::Warnf("accept tcp {}: {} (trying again)", address_, std::strerror(failed));
    }
    failing = failed;
  }
}

int Listener::TakeWaiting(int socket) {
  for (int taken = 0; taken < kAcceptBurst && !waiting_.valid();) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int connection = accept4(socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (ConnectionGone(errno)) continue;
      return errno;
    }
    int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (int err = Offer(support::UniqueFd(connection), peer, socket, /*waited=*/false); err != 0) return err;
    taken++;
  }
  return 0;
}

int Listener::Offer(support::UniqueFd connection, const sockaddr_storage& peer, int socket, bool waited) {
  if (ClientGone(connection.get())) return 0;
  // A connection taken with the last descriptors, or the memory short, waits for them as a failed
  // accept would have left it queued.
  auto short_of = [&](int err) {
    waiting_ = std::move(connection);
    waiting_peer_ = peer;
    waiting_socket_ = socket;
    return err;
  };
  // gRPC is given one end of a socket pair, the relay keeps the other. The relay's end is bound to
  // an address of the system's choosing, which gRPC gives as the peer of each call on it: that is
  // how a call is told to its connection.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return short_of(errno);
  support::UniqueFd relayed(pair[0]);
  support::UniqueFd handed(pair[1]);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  socklen_t named = sizeof name;
  if (bind(relayed.get(), reinterpret_cast<sockaddr*>(&name), sizeof name.sun_family) != 0 ||
      getsockname(relayed.get(), reinterpret_cast<sockaddr*>(&name), &named) != 0) {
    return short_of(errno);
  }
  if (named <= offsetof(sockaddr_un, sun_path) + 1) return 0;  // no name given: closed
  auto gate = std::make_shared<CallGate>(
      "unix-abstract:" + std::string(name.sun_path + 1, named - offsetof(sockaddr_un, sun_path) - 1),
      PeerAddress::Of(peer), relay_->wake());
  switch (connections_->Admit(gate, Clock::now())) {
    case ConnectionTable::Admission::kTaken: {
      if (!waited) full_ = false;
      relay_->Add(std::move(connection), std::move(relayed), std::move(gate));
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters given;
      given.listener_fd = socket;
      given.fd = handed.Release();  // gRPC's from now on, closed by it
      acceptor_->HandleNewConnection(&given);
      break;
    }
    case ConnectionTable::Admission::kMakingRoom:
      SayFull();
      waiting_ = std::move(connection);
      waiting_peer_ = peer;
      waiting_socket_ = socket;
      break;
    case ConnectionTable::Admission::kNoRoom:
      SayFull();
      break;  // closed as `connection` goes
  }
  return 0;
}

bool ClientGone(int connection) {
  sockaddr_storage still{};
  socklen_t length = sizeof still;
  if (getpeername(connection, reinterpret_cast<sockaddr*>(&still), &length) != 0) return true;
  pollfd ended{connection, POLLRDHUP, 0};
  return poll(&ended, 1, 0) > 0 && (ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Listener::SayFull() {
  if (full_) return;
  full_ = true;
  uint64_t left_out = 0;
  if (!full_pace_.Pass(Clock::now(), &left_out)) return;
  log::Warnf("{}", log::LinePace::Said(fmt::format("accept tcp {}: {} connections open, the most it keeps: a new "
                                                   "one takes the place of one that has no call in a handler, or is "
                                                   "closed",
                                                   address_, connections_->capacity()),
                                       left_out));
}

}  // namespace rpc
