#include "rpc/connection_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpc/relay.h"
#include "support/call_costs.h"
#include "support/files.h"
#include "support/log.h"

namespace rpc {

namespace {

// How long a connection being closed to make room is waited for: its relay closes it as soon as
// it is asked, so this is only for a relay that does not.
constexpr Clock::duration kClosingPatience = std::chrono::seconds(1);
// How soon a connection being closed is looked at again.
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

// Whom a flood paces, as a reader of the log knows it: "this host", "192.0.2.7".
std::string PacedText(const PacedPeer& paced) {
  if (paced.this_host) return "this host";
  char host[INET6_ADDRSTRLEN] = "?";
  inet_ntop(paced.address.family, paced.address.host.data(), host, sizeof host);
  return host;
}

// Whether `peer` (as accept gave it, `address` as the table takes it) is one of this host's own
// addresses at this moment: the loopback range, or one the system lets a socket be bound to.
bool OfThisHost(const sockaddr_storage& peer, const PeerAddress& address) {
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if ((address.family == AF_INET && address.host[0] == 127) ||
      (address.family == AF_INET6 && address.host == kLoopback6)) {
    return true;
  }
  sockaddr_storage probe_address{};
  socklen_t length = 0;
  if (address.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(probe_address);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address.host.data(), 4);
    length = sizeof v4;
  } else if (address.family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(probe_address);
    v6 = reinterpret_cast<const sockaddr_in6&>(peer);  // its scope, for a link-local address
    v6.sin6_port = 0;
    v6.sin6_flowinfo = 0;
    length = sizeof v6;
  } else {
    return false;
  }
  support::UniqueFd probe(socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.valid() && bind(probe.get(), reinterpret_cast<const sockaddr*>(&probe_address), length) == 0;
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

PacedPeer PacedPeer::Of(const sockaddr_storage& address) {
  PacedPeer paced;
  paced.address = PeerAddress::Of(address);
  paced.address.port = 0;
  if (OfThisHost(address, paced.address)) {
    paced.this_host = true;
    paced.address = {};
  }
  return paced;
}

ConnectionTable::ConnectionTable(std::shared_ptr<support::Budget> descriptors,
                                 Clock::duration first_call_within, CallBounds calls)
    : descriptors_(std::move(descriptors)), first_call_within_(first_call_within), bounds_(calls) {}

void ConnectionTable::Close(Connection& connection, Clock::time_point now) {
  connection.gate->Close();
  connection.closing = now;
}

void ConnectionTable::ReapLocked() {
  connections_.remove_if([](const Connection& connection) { return connection.gate->closed(); });
}

bool ConnectionTable::MakeRoomLocked(Clock::time_point now) {
  // One being closed already is waited for; so is one whose client has gone, which gRPC and the
  // relay are about to close (it is asked to close besides, in case they do not).
  bool freeing = false;
  for (Connection& connection : connections_) {
    if (!connection.closing && connection.gate->client_gone()) Close(connection, now);
    if (connection.closing && now - *connection.closing < kClosingPatience) freeing = true;
  }
  if (freeing) return true;
  Connection* unproven = nullptr;  // the oldest that has started no call, past kRoomAfter
  Connection* idle = nullptr;      // the one idle longest past kRoomAfter, of those that have
  bool coming = false;             // one with no call open that will be past kRoomAfter shortly
  for (Connection& connection : connections_) {
    const CallCount& calls = *connection.calls;
    if (connection.closing || calls.open > 0) continue;
    if (now - calls.idle_since < kRoomAfter) {
      coming = true;
    } else if (!calls.started) {
      if (unproven == nullptr) unproven = &connection;
    } else if (idle == nullptr || calls.idle_since < idle->calls->idle_since) {
      idle = &connection;
    }
  }
  if (Connection* leaving = unproven != nullptr ? unproven : idle) {
    Close(*leaving, now);
    return true;
  }
  return coming;
}

bool ConnectionTable::PacedLocked(const PacedPeer& peer, Clock::time_point now) {
  auto flooding = std::find_if(flooding_.begin(), flooding_.end(),
                               [&](const FloodingPeer& each) { return each.peer == peer; });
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

ConnectionTable::Admission ConnectionTable::Admit(const sockaddr_storage& peer, std::shared_ptr<CallGate> gate,
                                                  Clock::time_point now) {
  const PeerAddress address = PeerAddress::Of(peer);
  const PacedPeer paced = PacedPeer::Of(peer);
  std::lock_guard<std::mutex> lock(mu_);
  if (PacedLocked(paced, now)) return Admission::kPaced;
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
  connections_.push_back(
      Connection{address, paced, std::move(gate), now, std::move(calls), std::nullopt, std::move(unit)});
  return Admission::kTaken;
}

bool ConnectionTable::ShutDownFloodingLocked(Connection& connection, Clock::time_point now) {
  if (connection.closing) return false;
  Close(connection, now);
  auto flooding = std::find_if(flooding_.begin(), flooding_.end(),
                               [&](const FloodingPeer& each) { return each.peer == connection.paced; });
  if (flooding != flooding_.end()) flooding_.erase(flooding);
  if (flooding_.size() >= kFloodingPeersKept) flooding_.pop_front();
  flooding_.push_back(FloodingPeer{connection.paced, now, now});
  return true;
}

ConnectionTable::OpenCall ConnectionTable::NoteCall(std::string_view peer, Clock::time_point now) {
  OpenCall call;
  int64_t open = 0;
  std::string client;
  std::string paced;  // whom its floods pace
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
      paced = PacedText(connection->paced);
    }
    call.table_ = shared_from_this();
    call.calls_ = connection->calls;
  }
  if (uint64_t left_out = 0; open > 0 && flood_pace_.Pass(now, &left_out)) {
    support::log::Warnf(
        "{}", support::log::LinePace::Said(
                  fmt::format("{}: too many calls on one connection ({} open; the most kept is {} open, {} opened a "
                              "second): it is closed, and the next connections from {} are taken at most one every {} ms",
                              client, open, bounds_.open, bounds_.per_second, paced,
                              std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.flooding_peer_pace).count()),
                  left_out));
  }
  return call;
}

void ConnectionTable::ShutDownHeld(const CallGate& gate, Clock::time_point now) {
  int64_t open = 0;
  std::string client;
  std::string paced;  // whom its floods pace
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto connection = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const Connection& each) { return each.gate.get() == &gate; });
    if (connection == connections_.end() || !ShutDownFloodingLocked(*connection, now)) return;
    open = connection->calls->open;
    client = PeerText(connection->peer);
    paced = PacedText(connection->paced);
  }
  if (uint64_t left_out = 0; flood_pace_.Pass(now, &left_out)) {
    support::log::Warnf(
        "{}", support::log::LinePace::Said(
                  fmt::format("{}: too many calls on one connection ({} open, none done for {} ms while its client "
                              "sends more): it is closed, and the next connections from {} are taken at most one every "
                              "{} ms",
                              client, open,
                              std::chrono::duration_cast<std::chrono::milliseconds>(Relay::kHeldLongest).count(), paced,
                              std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.flooding_peer_pace).count()),
                  left_out));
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
      Close(connection, now);
    }
    // One being closed is looked at again shortly, so that it counts no longer than its relay holds
    // it.
    if (now - *connection.closing < kClosingPatience) due_at(now + kCloseRetry);
  }
  return next;
}

}  // namespace rpc
