// ConnectionTable: the connections a GrpcServerHost has handed to gRPC, each counted as the one
// descriptor it holds, with whether it has started a call.
//
// gRPC owns a connection's descriptor from the moment it is handed over and closes it when the
// connection ends, without a word to anyone. The table keeps the descriptor's number and the socket
// it named (device and inode), and takes the connection for gone once that number names another
// file or none: a socket's inode is never given to another socket while it is open. What the table
// closes it shuts down through a copy of the descriptor made on the spot and checked to name the
// same socket, so that a number gRPC has just closed and the system has just given to some other
// file is never touched.

#ifndef SYSSERVD_RPC_CONNECTION_TABLE_H_
#define SYSSERVD_RPC_CONNECTION_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "rpc/context.h"
#include "support/budget.h"

namespace rpc {

// Thread-safe. Not copyable.
class ConnectionTable {
 public:
  // `descriptors`, when given, bounds the connections: each holds what support::kServedConnection
  // says of it. A connection that starts no call within `first_call_within` of being taken is
  // closed.
  ConnectionTable(std::shared_ptr<support::Budget> descriptors, Clock::duration first_call_within);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // With every unit held, a connection that has started no call for this long gives its place to a
  // new one: a peer that holds idle connections cannot keep a new client out, and a client that
  // has just connected has time to start its first call.
  static constexpr Clock::duration kRoomAfter = std::chrono::seconds(1);

  enum class Admission {
    kTaken,       // counted from now on: hand it to gRPC
    kMakingRoom,  // no unit free; one is being freed for it: offer it again shortly
    kNoRoom,      // no unit free, and none can be: close it
  };
  // Counts the connection on `fd`, accepted from a peer's `port`, when a unit is free. When none
  // is, one is being freed if a connection closes: one whose peer has gone, or else the oldest that
  // has started no call for kRoomAfter.
  Admission Admit(int fd, uint16_t port, Clock::time_point now);

  // Notes that a call has started from `peer`, as gRPC names it ("ipv4:127.0.0.1:40312"): its
  // connection is never closed by the table from now on. Peers are told apart by port alone, so a
  // call may keep another peer's connection from the same port as well, never the reverse.
  void NoteCall(std::string_view peer);

  // Forgets the connections gRPC has closed and closes those that have started no call in time.
  // Gives when it should be called again, if it should: when the next of those is due, or
  // shortly while one it has closed is still open.
  std::optional<Clock::time_point> Tend(Clock::time_point now);

  // How many may be counted at once; 0 for no bound.
  int64_t capacity() const { return descriptors_ == nullptr ? 0 : descriptors_->capacity(); }

 private:
  struct Connection {
    int fd;
    dev_t device;
    ino_t inode;
    uint16_t port;
    Clock::time_point taken;
    bool called = false;
    std::optional<Clock::time_point> closing;  // since when the table has been closing it
    support::Budget::Share descriptor;
  };

  // Whether `connection`'s descriptor still names its socket.
  static bool Open(const Connection& connection);
  // Shuts `connection` down, so that gRPC closes it, and marks it closing. False, with nothing
  // done, when no descriptor could be had for the copy (try again later).
  static bool ShutDown(Connection& connection, Clock::time_point now);
  void ReapLocked();
  // Starts to free a unit, or waits for one being freed; false when none can be.
  bool MakeRoomLocked(Clock::time_point now);

  const std::shared_ptr<support::Budget> descriptors_;  // null: no bound
  const Clock::duration first_call_within_;
  std::mutex mu_;
  std::list<Connection> connections_;  // oldest first; guarded by mu_
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CONNECTION_TABLE_H_
