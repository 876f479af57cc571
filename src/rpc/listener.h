// Listener: the listening sockets of a GrpcServerHost, and the thread that accepts on them and
// hands each connection to gRPC through the host's relay.

#ifndef SYSSERVD_RPC_LISTENER_H_
#define SYSSERVD_RPC_LISTENER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_builder.h>

#include "rpc/connection_table.h"
#include "rpc/relay.h"
#include "support/files.h"
#include "support/log.h"
#include "support/status.h"

namespace rpc {

// Whether the client of an accepted `connection` has gone or ended its side already: then it is
// closed rather than handed to gRPC. gRPC asks a connection it is handed for its peer's address, and
// logs an error for each one reset meanwhile; and it takes a client's end for the connection's and
// cancels every call on it (relay.h), after setting up the connection and each call, which costs the
// daemon some ten times what the connection cost its client: a local process that connects, sends
// and leaves over and over would have the daemon spend that.
bool ClientGone(int connection);

// The host's listening sockets, and the thread that accepts on them and hands each connection to
// gRPC, counted in the host's connection table. gRPC's own listener stops for good once an accept
// fails for want of a descriptor (it never asks again, though the socket still listens and its
// queue grows); this one waits a moment and accepts again, so the port serves as soon as
// descriptors are free.
class Listener {
 public:
  // Binds every address that `address` ("host:port") names, as gRPC would ("localhost" is both
  // loopbacks; port 0 picks one port for all; an empty host is IPv6's wildcard taking IPv4 peers
  // too, or IPv4's where there is no IPv6), and listens. Fails only when none can be bound:
  // "listen tcp <address>: <step>: <reason>".
  static support::Result<std::unique_ptr<Listener>> Bind(const std::string& address,
                                                         std::shared_ptr<ConnectionTable> connections);
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Accepts on a thread of its own from now on, handing connections to `acceptor` through a relay
  // (relay.h) that lets each have open its share of `handlers` calls (0: any number). Code 8 when
  // either thread cannot be had.
  Status Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor, int64_t handlers);
  // Stops accepting, closes the sockets and every connection taken (gRPC sees each end).
  void Stop();

 private:
  Listener(std::string address, std::shared_ptr<ConnectionTable> connections)
      : address_(std::move(address)), connections_(std::move(connections)) {}
  void Run();
  // Takes the connections waiting on `socket` (a bounded number, so that Stop is heard during a
  // flood) and offers each to the table. 0, or the errno of an accept that left its connection
  // queued.
  int TakeWaiting(int socket);
  // Offers a connection accepted on `socket` from `peer` to the table: relays it to gRPC if the
  // table counts it and its peer is still there, keeps it as the one waiting while the table makes room
  // for it, or closes it. `waited`: it is the one that was waiting. 0, or the errno of a shortage
  // (descriptors, memory) that keeps it waiting until the listener tries again.
  int Offer(support::UniqueFd connection, const sockaddr_storage& peer, int socket, bool waited);
  void SayFull();

  const std::string address_;
  const std::shared_ptr<ConnectionTable> connections_;
  std::vector<support::UniqueFd> sockets_;  // listening, non-blocking
  support::UniqueFd wake_;                  // eventfd, readable once Stop has begun
  int port_ = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<Relay> relay_;
  std::optional<std::thread> thread_;
  // The connection accepted while the table makes room for it, or while descriptors are short for
  // its relay; nothing else is accepted meanwhile.
  support::UniqueFd waiting_;
  sockaddr_storage waiting_peer_{};
  int waiting_socket_ = -1;
  // Whether the table has been found full since a connection was last taken with a unit to spare.
  bool full_ = false;
  support::log::LinePace full_pace_;  // of the warning that it is full, which peers can bring about at will
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_LISTENER_H_
