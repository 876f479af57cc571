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

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "rpc/call_gate.h"
#include "rpc/context.h"
#include "support/budget.h"
#include "support/call_costs.h"
#include "support/log.h"

namespace rpc {

// What the calls of one connection may cost before the table shuts it down.
struct CallBounds {
  // The calls open at once (handed over and not yet done) on one connection; 0 for no bound.
  int64_t open = 0;
  // How fast one connection may open calls, done or not: `burst` at once, then `per_second`; 0 for
  // no bound.
  int64_t per_second = 0;
  int64_t burst = 0;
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

  // How long a connection may prove itself before it can be chosen to give its place to a
  // newcomer: a client sends its first call's request within milliseconds of connecting, and gRPC
  // sets a connection up in as long; a connection closed at once would have gRPC set it up for
  // nothing. Short beside the rate a local process can open connections at: the places turn over
  // at 64 in this time, far faster than any client needs.
  static constexpr Clock::duration kProvingTime = std::chrono::milliseconds(100);

  enum class Admission {
    kTaken,       // counted from now on: hand it to gRPC
    kMakingRoom,  // no unit free; one is being freed for it, or will be within kProvingTime: offer
                  // it again shortly
    kNoRoom,      // no unit free, and every connection has calls in handlers: close it
  };
  // Counts the connection relayed to gRPC through `gate`'s relay (relay.h), when a unit is free.
  // When none is, one is being freed if a connection closes: one whose client has gone, or else one
  // with no call in a handler, which the table closes for it: first one that has never proved
  // itself (had a call of its own in a handler) though it has had kProvingTime to, chosen at random
  // among them; else the one idle longest. While those that proved nothing are all younger than
  // that, the newcomer waits for the first to come of age. A connection whose calls all wait for their request holds no handler and proves
  // nothing: however many connections a peer holds so, or opens one after another, a newcomer that
  // proves itself takes the place of one of them, and is in turn replaced by one only by the odds
  // of one in as many as have proved nothing, in the moments before its first call's request comes
  // (as a random early drop spares the flows that keep to their share). A client that has made
  // calls keeps its connection between them while any connection has proved nothing.
  Admission Admit(std::shared_ptr<CallGate> gate, Clock::time_point now);

  // A call counted open on its connection until this goes (or is reset).
  class OpenCall {
   public:
    OpenCall() = default;
    ~OpenCall() { Reset(Clock::now()); }
    OpenCall(OpenCall&& other) noexcept = default;
    OpenCall& operator=(OpenCall&& other) noexcept {
      Reset(Clock::now());
      table_ = std::move(other.table_);
      calls_ = std::move(other.calls_);
      proved_ = other.proved_;
      return *this;
    }
    // The call has its handler (a unary call's request has come whole): its connection has proved
    // itself, and is busy until the call is done.
    void Proved();
    // The call is done, at `now`.
    void Reset(Clock::time_point now);

   private:
    friend class ConnectionTable;
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<CallCount> calls_;
    bool proved_ = false;
  };

  // Notes that a call has started from `peer`, as gRPC names it (the relay's end of the
  // connection, CallGate::name), and counts it open on that connection until the result goes,
  // when its gate hears of it. A connection whose calls go past the table's CallBounds is closed,
  // which ends all its calls at once.
  OpenCall NoteCall(std::string_view peer, Clock::time_point now);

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
    std::shared_ptr<CallGate> gate;
    Clock::time_point taken;
    std::shared_ptr<CallCount> calls;
    std::optional<Clock::time_point> closing;  // since when the table has been closing it
    support::Budget::Share descriptor;
  };
  // Asks `connection`'s relay to close it, which ends its calls at once, and marks it closing.
  static void Close(Connection& connection, Clock::time_point now);
  // Forgets the connections whose relay has closed them.
  void ReapLocked();
  // Starts to free a unit, or waits for one being freed or to be freed; false when none can be.
  bool MakeRoomLocked(Clock::time_point now);
  void CallProved(CallCount& calls);
  void CallEnded(CallCount& calls, bool proved, Clock::time_point now);

  const std::shared_ptr<support::Budget> descriptors_;  // null: no bound
  const Clock::duration first_call_within_;
  const CallBounds bounds_;
  std::mutex mu_;
  std::list<Connection> connections_;  // oldest first; guarded by mu_
  std::minstd_rand random_;            // of the connection that gives its place; guarded by mu_
  support::log::LinePace flood_pace_;  // of the warning that a connection is closed for its calls
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CONNECTION_TABLE_H_
