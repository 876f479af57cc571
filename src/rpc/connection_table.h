// ConnectionTable: the connections a GrpcServerHost has handed to gRPC, each counted as the
// descriptors it holds (its socket and the socket pair of its relay, relay.h), with the calls open
// on it and how fast they are opened.
//
// The relay owns each connection's client socket and its end of the pair; gRPC owns the other end
// from the moment it is handed over. The table learns every close from the relay, through the
// connection's CallGate: the relay closes its two descriptors as soon as gRPC closes its end (the
// relay reads that as the end of the pair) or the client goes, and gRPC closes its end within
// moments of the relay's (it reads that as its client gone). The table closes a connection by
// asking its relay to, through the same gate, which ends every call of the connection at once.

#ifndef SYSSERVD_RPC_CONNECTION_TABLE_H_
#define SYSSERVD_RPC_CONNECTION_TABLE_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "rpc/call_gate.h"
#include "rpc/context.h"
#include "support/budget.h"
#include "support/call_costs.h"
#include "support/log.h"

namespace rpc {

// A peer's address, as the listener takes it, IPv4 peers of an IPv6 socket told as IPv4.
struct PeerAddress {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> host{};
  uint16_t port = 0;

  // From what accept gives.
  static PeerAddress Of(const sockaddr_storage& address);
  bool operator==(const PeerAddress&) const = default;
};

// Whom the table paces after a flood: a peer on another host by its address, and every peer on
// this host as one, whichever of the host's addresses it connects from (the loopback range, or an
// address of one of its interfaces): a local client can pick any of those as its source.
struct PacedPeer {
  bool this_host = false;
  PeerAddress address;  // the host's (port 0) when not this host

  static PacedPeer Of(const sockaddr_storage& address);
  bool operator==(const PacedPeer&) const = default;
};

// What the calls of one connection may cost before the table shuts it down.
struct CallBounds {
  // The calls open at once (handed over and not yet done) on one connection; 0 for no bound.
  int64_t open = 0;
  // How fast one connection may open calls, done or not: `burst` at once, then `per_second`; 0 for
  // no bound.
  int64_t per_second = 0;
  int64_t burst = 0;
  // After a connection of a peer has been shut down past these bounds, that peer's next
  // connections are taken no more often than one per this, until it has been this long ten times
  // over without another; the others are closed at once.
  Clock::duration flooding_peer_pace = std::chrono::seconds(1);
};

// Thread-safe. Not copyable.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct CallCount;  // the calls of one connection

 public:
  // `descriptors`, when given, bounds the connections: each holds what support::kServedConnection
  // says of it. A connection that starts no call within `first_call_within` of being taken is
  // closed, and one whose calls go past `calls` is shut down. Made only as a shared_ptr.
  ConnectionTable(std::shared_ptr<support::Budget> descriptors, Clock::duration first_call_within,
                  CallBounds calls = {});
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // With every unit held, a new connection takes the place of one that has had no call open for
  // this long: first of those that have started no call since they were taken, the oldest (a peer
  // that connects and says nothing, or dribbles its preface, gives its place before a client that
  // has made calls), else the one idle longest. A client that has just connected has this long to
  // start its first call, and a peer that holds idle connections cannot keep a new client out.
  static constexpr Clock::duration kRoomAfter = std::chrono::seconds(1);

  enum class Admission {
    kTaken,       // counted from now on: hand it to gRPC
    kMakingRoom,  // no unit free; one is being freed for it, or will be within kRoomAfter: offer it
                  // again shortly
    kNoRoom,      // no unit free, and every connection has calls open: close it
    kPaced,       // its peer has flooded a connection and has had one taken too lately: close it
  };
  // Counts the connection accepted from `peer`, relayed to gRPC through `gate`'s relay (relay.h),
  // when a unit is free. When none is, one is being freed if a connection closes: one whose client
  // has gone, or else one that has had no call open for kRoomAfter (as said there); while the
  // connections with no call open are all younger than that, it waits for the first to come of age.
  Admission Admit(const sockaddr_storage& peer, std::shared_ptr<CallGate> gate, Clock::time_point now);

  // A call counted open on its connection until this goes (or is reset).
  class OpenCall {
   public:
    OpenCall() = default;
    ~OpenCall() { Reset(); }
    OpenCall(OpenCall&& other) noexcept = default;
    OpenCall& operator=(OpenCall&& other) noexcept {
      Reset();
      table_ = std::move(other.table_);
      calls_ = std::move(other.calls_);
      return *this;
    }
    void Reset();

   private:
    friend class ConnectionTable;
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<CallCount> calls_;
  };

  // Notes that a call has started from `peer`, as gRPC names it (the relay's end of the
  // connection, CallGate::name), and counts it open on that connection until the result goes,
  // when its gate hears of it. A connection whose calls go past the table's CallBounds is closed,
  // which ends all its calls at once.
  OpenCall NoteCall(std::string_view peer, Clock::time_point now);

  // Closes the connection of `gate`, which its relay has held at its share of calls with none of
  // them done for Relay::kHeldLongest, and paces its peer as past its CallBounds.
  void ShutDownHeld(const CallGate& gate, Clock::time_point now);

  // Forgets the connections the relay has closed and closes those that have started no call in
  // time. Gives when it should be called again, if it should: when the next of those is due, or
  // shortly while one it has closed is still open.
  std::optional<Clock::time_point> Tend(Clock::time_point now);

  // How many may be counted at once; 0 for no bound.
  int64_t capacity() const {
    return descriptors_ == nullptr ? 0 : descriptors_->capacity() / support::kServedConnection.descriptors;
  }

 private:
  struct Connection {
    PeerAddress peer;
    PacedPeer paced;  // whom its floods pace
    std::shared_ptr<CallGate> gate;
    Clock::time_point taken;
    std::shared_ptr<CallCount> calls;
    std::optional<Clock::time_point> closing;  // since when the table has been closing it
    support::Budget::Share descriptor;
  };
  // A peer whose connection was shut down past the CallBounds.
  struct FloodingPeer {
    PacedPeer peer;
    Clock::time_point last_taken;  // the last of its connections taken since
    Clock::time_point last_flood;
  };

  // Asks `connection`'s relay to close it, which ends its calls at once, and marks it closing.
  static void Close(Connection& connection, Clock::time_point now);
  // Forgets the connections whose relay has closed them.
  void ReapLocked();
  // Starts to free a unit, or waits for one being freed or to be freed; false when none can be.
  bool MakeRoomLocked(Clock::time_point now);
  // Whether a connection from `peer` is to be closed for its peer's flood; notes it taken if not.
  bool PacedLocked(const PacedPeer& peer, Clock::time_point now);
  void CallEnded(CallCount& calls);
  // Closes `connection` for its calls: its peer is paced from now on. Gives whether it was closed
  // now.
  bool ShutDownFloodingLocked(Connection& connection, Clock::time_point now);

  const std::shared_ptr<support::Budget> descriptors_;  // null: no bound
  const Clock::duration first_call_within_;
  const CallBounds bounds_;
  std::mutex mu_;
  std::list<Connection> connections_;  // oldest first; guarded by mu_
  std::list<FloodingPeer> flooding_;   // latest flood last, at most kFloodingPeersKept; guarded by mu_
  support::log::LinePace flood_pace_;  // of the warning that a connection is closed for its calls
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CONNECTION_TABLE_H_
