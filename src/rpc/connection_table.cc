#include "rpc/connection_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpc/relay.h"
#include "support/call_costs.h"
#include "support/log.h"

namespace rpc {

namespace {

// How long a connection being closed to make room is waited for: gRPC closes a connection's
// descriptor as soon as it sees the socket shut down, so this is only for a gRPC that does not.
constexpr Clock::duration kClosingPatience = std::chrono::seconds(1);
// How soon a close that found no descriptor for its copy is tried again, and a connection being
// closed looked at again.
constexpr Clock::duration kCloseRetry = std::chrono::milliseconds(100);
// The peers whose floods are remembered at once; a peer that floods from more addresses than this
// meanwhile has its oldest forgotten.
constexpr size_t kFloodingPeersKept = 64;

// An IPv4 peer of an IPv6 socket, told as IPv4.
void Unmap(PeerAddress& address) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.family != AF_INET6 || std::memcmp(address.host.data(), kMapped, sizeof kMapped) != 0) return;
  address.family = AF_INET;
  std::memmove(address.host.data(), address.host.data() + 12, 4);
  std::fill(address.host.begin() + 4, address.host.end(), 0);
}

// The peer as a reader of the log knows it: "127.0.0.1:40312", "[::1]:40312".
std::string PeerText(const PeerAddress& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  inet_ntop(peer.family, peer.host.data(), host, sizeof host);
  return peer.family == AF_INET6 ? fmt::format("[{}]:{}", host, peer.port) : fmt::format("{}:{}", host, peer.port);
}

}  // namespace

// What the table counts of one connection's calls; guarded by the table's mutex.
struct ConnectionTable::CallCount {
  int64_t open = 0;
  bool started = false;           // whether any call has started on it
  Clock::time_point idle_since;   // with none open: since the last ended, or since it was taken
  double allowance = 0;           // calls it may open at once from now on (CallBounds::burst at most)
  Clock::time_point allowed_at;   // when `allowance` was last topped up
  std::shared_ptr<CallGate> gate;  // told of each call done
};

PeerAddress PeerAddress::Of(const sockaddr_storage& address) {
  PeerAddress peer;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    peer.family = AF_INET;
    std::memcpy(peer.host.data(), &v4.sin_addr, 4);
    peer.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    peer.family = AF_INET6;
    std::memcpy(peer.host.data(), &v6.sin6_addr, 16);
    peer.port = ntohs(v6.sin6_port);
    Unmap(peer);
  }
  return peer;
}

ConnectionTable::ConnectionTable(std::shared_ptr<support::Budget> descriptors,
                                 Clock::duration first_call_within, CallBounds calls)
    : descriptors_(std::move(descriptors)), first_call_within_(first_call_within), bounds_(calls) {}

bool ConnectionTable::Open(const Connection& connection) {
  struct stat info {};
  return fstat(connection.fd, &info) == 0 && info.st_dev == connection.device &&
         info.st_ino == connection.inode;
}

bool ConnectionTable::ShutDown(Connection& connection, Clock::time_point now) {
  // The copy names whatever the number names at this moment, and keeps it open while it is
  // checked: if that is the connection's socket, the shutdown reaches it and nothing else.
  int copy = fcntl(connection.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    if (errno != EBADF) return false;
    connection.closing = now;  // gone already: the next look forgets it
    return true;
  }
  struct stat info {};
  bool same = fstat(copy, &info) == 0 && info.st_dev == connection.device && info.st_ino == connection.inode;
  if (same) shutdown(copy, SHUT_RDWR);
  close(copy);
  connection.closing = now;
  return true;
}

void ConnectionTable::ReapLocked() {
  // Gone once gRPC has closed its end and the relay its two descriptors.
  connections_.remove_if([](const Connection& connection) { return !Open(connection) && connection.gate->closed(); });
}

bool ConnectionTable::MakeRoomLocked(Clock::time_point now) {
  for (Connection& connection : connections_) {
    // gRPC has closed its end: the relay closes its own within moments, waited for as a close.
    if (!connection.closing && !Open(connection)) connection.closing = now;
    if (connection.closing && now - *connection.closing < kClosingPatience) return true;
  }
  // A connection whose peer has gone is one gRPC is about to close (it ends a connection once the
  // peer's side is closed); shut down now, it is waited for like one closed to make room. The
  // numbers are looked at without a copy: a number that names another file by now gives a wrong
  // hint at worst, which ShutDown's own check catches.
  std::vector<pollfd> open;
  std::vector<Connection*> polled;
  for (Connection& connection : connections_) {
    if (connection.closing) continue;
    open.push_back({connection.fd, POLLRDHUP, 0});
    polled.push_back(&connection);
  }
  bool freeing = false;
  if (poll(open.data(), open.size(), 0) > 0) {
    for (size_t i = 0; i < open.size(); ++i) {
      if ((open[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) freeing |= ShutDown(*polled[i], now);
    }
  }
  if (freeing) return true;
  for (Connection& connection : connections_) {
    const CallCount& calls = *connection.calls;
    if (calls.open > 0 || connection.closing || now - calls.idle_since < kRoomAfter) continue;
    return ShutDown(connection, now);
  }
  return false;
}

bool ConnectionTable::PacedLocked(const PeerAddress& peer, Clock::time_point now) {
  auto flooding = std::find_if(flooding_.begin(), flooding_.end(),
                               [&](const FloodingPeer& each) { return each.peer.SameHost(peer); });
  if (flooding == flooding_.end()) return false;
  const Clock::duration pace = bounds_.flooding_peer_pace;
  if (now - flooding->last_flood >= 10 * pace || now < flooding->last_taken) {
    flooding_.erase(flooding);
    return false;
  }
  if (now - flooding->last_taken < pace) return true;
  flooding->last_taken = now;
  return false;
}

ConnectionTable::Admission ConnectionTable::Admit(int fd, const sockaddr_storage& peer,
                                                  std::shared_ptr<CallGate> gate, Clock::time_point now) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return Admission::kNoRoom;
  const PeerAddress address = PeerAddress::Of(peer);
  std::lock_guard<std::mutex> lock(mu_);
  if (PacedLocked(address, now)) return Admission::kPaced;
  support::Budget::Share unit;
  if (descriptors_ != nullptr) {
    const int64_t units = support::kServedConnection.descriptors;
    support::Result<support::Budget::Share> taken = descriptors_->Take(units, "connection");
    if (!taken.ok()) {
      ReapLocked();
      taken = descriptors_->Take(units, "connection");
    }
    if (!taken.ok()) return MakeRoomLocked(now) ? Admission::kMakingRoom : Admission::kNoRoom;
    unit = std::move(*taken);
  }
  auto calls = std::make_shared<CallCount>();
  calls->idle_since = now;
  calls->allowance = static_cast<double>(bounds_.burst);
  calls->allowed_at = now;
  calls->gate = gate;
  connections_.push_back(Connection{fd, info.st_dev, info.st_ino, address, std::move(gate), now, std::move(calls),
                                    std::nullopt, std::move(unit)});
  return Admission::kTaken;
}

bool ConnectionTable::ShutDownFloodingLocked(Connection& connection, Clock::time_point now) {
  if (connection.closing || !ShutDown(connection, now)) return false;
  auto flooding = std::find_if(flooding_.begin(), flooding_.end(),
                               [&](const FloodingPeer& each) { return each.peer.SameHost(connection.peer); });
  if (flooding != flooding_.end()) flooding_.erase(flooding);
  if (flooding_.size() >= kFloodingPeersKept) flooding_.pop_front();
  flooding_.push_back(FloodingPeer{connection.peer, now, now});
  return true;
}

ConnectionTable::OpenCall ConnectionTable::NoteCall(std::string_view peer, Clock::time_point now) {
  OpenCall call;
  int64_t open = 0;
  std::string client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The newest of that name: the system names the relay's ends afresh, and an older one of the
    // same can only be one gRPC has closed, its name given again.
    auto connection = std::find_if(connections_.rbegin(), connections_.rend(),
                                   [&](const Connection& each) { return each.gate->name() == peer; });
    if (connection == connections_.rend()) return call;
    CallCount& calls = *connection->calls;
    calls.started = true;
    calls.open++;
    bool past = bounds_.open > 0 && calls.open > bounds_.open;
    if (bounds_.per_second > 0) {
      const double since = std::chrono::duration<double>(now - calls.allowed_at).count();
      if (since > 0) {
        calls.allowance = std::min(static_cast<double>(bounds_.burst),
                                   calls.allowance + since * static_cast<double>(bounds_.per_second));
        calls.allowed_at = now;
      }
      if (calls.allowance >= 1) {
        calls.allowance -= 1;
      } else {
        past = true;
      }
    }
    if (past && ShutDownFloodingLocked(*connection, now)) {
      open = calls.open;
      client = PeerText(connection->peer);
    }
    call.table_ = shared_from_this();
    call.calls_ = connection->calls;
  }
  if (open > 0 && flood_pace_.Due(now)) {
    support::log::Warnf("{}: too many calls on one connection ({} open; the most kept is {} open, {} opened a "
                        "second): it is closed, and the peer's next connections are taken at most one every {} ms",
                        client, open, bounds_.open, bounds_.per_second,
                        std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.flooding_peer_pace).count());
  }
  return call;
}

void ConnectionTable::ShutDownHeld(const CallGate& gate, Clock::time_point now) {
  int64_t open = 0;
  std::string client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto connection = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const Connection& each) { return each.gate.get() == &gate; });
    if (connection == connections_.end() || !ShutDownFloodingLocked(*connection, now)) return;
    open = connection->calls->open;
    client = PeerText(connection->peer);
  }
  if (flood_pace_.Due(now)) {
    support::log::Warnf("{}: too many calls on one connection ({} open, none done for {} ms while its client "
                        "sends more): it is closed, and the peer's next connections are taken at most one every {} ms",
                        client, open,
                        std::chrono::duration_cast<std::chrono::milliseconds>(Relay::kHeldLongest).count(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.flooding_peer_pace).count());
  }
}

void ConnectionTable::OpenCall::Reset() {
  if (table_ == nullptr) return;
  table_->CallEnded(*calls_);
  table_.reset();
  calls_.reset();
}

void ConnectionTable::CallEnded(CallCount& calls) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--calls.open == 0) calls.idle_since = Clock::now();
  }
  calls.gate->Done();
}

std::optional<Clock::time_point> ConnectionTable::Tend(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  std::optional<Clock::time_point> next;
  auto due_at = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
  for (Connection& connection : connections_) {
    if (connection.calls->started && !connection.closing) continue;
    if (!connection.closing) {
      Clock::time_point due = connection.taken + first_call_within_;
      if (due > now) {
        due_at(due);
        continue;
      }
      ShutDown(connection, now);
    }
    // One being closed is looked at again shortly, so that it counts no longer than gRPC holds it;
    // so is one whose close found no descriptor for the copy, to try again.
    if (!connection.closing || now - *connection.closing < kClosingPatience) due_at(now + kCloseRetry);
  }
  return next;
}

}  // namespace rpc
