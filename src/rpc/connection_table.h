// ConnectionTable: the connections a GrpcServerHost has handed to gRPC, each counted as the
// descriptors it holds (its socket and the socket pair of its relay, relay.h), with the calls open
// on it and how fast they are opened.
//
// gRPC owns its end of a connection from the moment it is handed over and closes it when the
// connection ends, without a word to anyone. The table keeps that descriptor's number and the socket
// it named (device and inode), and takes the connection for gone once that number names another
// file or none (a socket's inode is never given to another socket while it is open) and the relay
// has closed its two descriptors, as its CallGate tells. What the table
// closes it shuts down through a copy of the descriptor made on the spot and checked to name the
// same socket, so that a number gRPC has just closed and the system has just given to some other
// file is never touched. A shutdown ends every call of the connection at once: gRPC drops its
// streams as soon as it sees the socket closed.

#ifndef SYSSERVD_RPC_CONNECTION_TABLE_H_
#define SYSSERVD_RPC_CONNECTION_TABLE_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "rpc/call_gate.h"
#include "rpc/context.h"
#include "rpc/warning_pace.h"
#include "support/budget.h"
#include "support/call_costs.h"

namespace rpc {

// A peer's address, as the listener takes it, IPv4 peers of an IPv6 socket told as IPv4.
struct PeerAddress {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> host{};
  uint16_t port = 0;

  // From what accept gives.
  static PeerAddress Of(const sockaddr_storage& address);
  bool SameHost(const PeerAddress& other) const { return family == other.family && host == other.host; }
  bool operator==(const PeerAddress&) const = default;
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

  // With every unit held, a connection that has had no call open for this long gives its place to
  // a new one, whether or not it ever had one: a peer that holds idle connections cannot keep a new
  // client out, and a client that has just connected has time to start its first call.
  static constexpr Clock::duration kRoomAfter = std::chrono::seconds(1);

  enum class Admission {
    kTaken,       // counted from now on: hand it to gRPC
    kMakingRoom,  // no unit free; one is being freed for it: offer it again shortly
    kNoRoom,      // no unit free, and none can be: close it
    kPaced,       // its peer has flooded a connection and has had one taken too lately: close it
  };
  // Counts the connection accepted from `peer`, relayed to gRPC's descriptor `fd` through `gate`'s
  // relay (relay.h), when a unit is free. When none is, one is being freed if a connection closes:
  // one whose peer has gone, or else the oldest that has had no call open for kRoomAfter.
  Admission Admit(int fd, const sockaddr_storage& peer, std::shared_ptr<CallGate> gate, Clock::time_point now);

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
  // when its gate hears of it. A connection whose calls go past the table's CallBounds is shut
  // down, which ends all its calls at once.
  OpenCall NoteCall(std::string_view peer, Clock::time_point now);

  // Shuts down the connection of `gate`, which its relay has held at its share of calls with none
  // of them done for Relay::kHeldLongest, and paces its peer as past its CallBounds.
  void ShutDownHeld(const CallGate& gate, Clock::time_point now);

  // Forgets the connections gRPC has closed and closes those that have started no call in time.
  // Gives when it should be called again, if it should: when the next of those is due, or
  // shortly while one it has closed is still open.
  std::optional<Clock::time_point> Tend(Clock::time_point now);

  // How many may be counted at once; 0 for no bound.
  int64_t capacity() const {
    return descriptors_ == nullptr ? 0 : descriptors_->capacity() / support::kServedConnection.descriptors;
  }

 private:
  struct Connection {
    int fd;
    dev_t device;
    ino_t inode;
    PeerAddress peer;
    std::shared_ptr<CallGate> gate;
    Clock::time_point taken;
    std::shared_ptr<CallCount> calls;
    std::optional<Clock::time_point> closing;  // since when the table has been closing it
    support::Budget::Share descriptor;
  };
  // A peer whose connection was shut down past the CallBounds.
  struct FloodingPeer {
    PeerAddress peer;
    Clock::time_point last_taken;  // the last of its connections taken since
    Clock::time_point last_flood;
  };

  // Whether `connection`'s descriptor still names its socket.
  static bool Open(const Connection& connection);
  // Shuts `connection` down, so that gRPC closes it, and marks it closing. False, with nothing
  // done, when no descriptor could be had for the copy (try again later).
  static bool ShutDown(Connection& connection, Clock::time_point now);
  void ReapLocked();
  // Starts to free a unit, or waits for one being freed; false when none can be.
  bool MakeRoomLocked(Clock::time_point now);
  // Whether a connection from `peer` is to be closed for its peer's flood; notes it taken if not.
  bool PacedLocked(const PeerAddress& peer, Clock::time_point now);
  void CallEnded(CallCount& calls);
  // Marks `connection` shut down for its calls: its peer is paced from now on. Gives whether it
  // was shut down now.
  bool ShutDownFloodingLocked(Connection& connection, Clock::time_point now);

  const std::shared_ptr<support::Budget> descriptors_;  // null: no bound
  const Clock::duration first_call_within_;
  const CallBounds bounds_;
  std::mutex mu_;
  std::list<Connection> connections_;  // oldest first; guarded by mu_
  std::list<FloodingPeer> flooding_;   // latest flood last, at most kFloodingPeersKept; guarded by mu_
  WarningPace flood_pace_;             // of the warning that a connection is closed for its calls
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CONNECTION_TABLE_H_
