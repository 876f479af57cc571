// GrpcServerHost: serves registered services on a real gRPC server (a TCP listener), through
// gRPC's callback generic service. The local data-sync service runs on one of these; tests use it
// to run the same implementations that the tunnel carries.

#ifndef SYSSERVD_RPC_GRPC_HOST_H_
#define SYSSERVD_RPC_GRPC_HOST_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "rpc/connection_table.h"
#include "rpc/service.h"
#include "rpc/service_table.h"
#include "support/budget.h"

namespace rpc {

class CallDispatcher;
class Listener;

// What the peers of one GrpcServerHost may make it hold.
struct HostLimits {
  // When given, bounds the handlers' threads: each call holds one task of it while its handler runs.
  // Connections share it: one with its share of calls open (stream_counter.h) is read no further
  // until one of them is done.
  std::shared_ptr<support::Budget> call_tasks;
  // When given, bounds the connections: each holds support::kServedConnection of it while it is
  // open. With all of them held, a new connection takes the place of one with no call in a handler
  // (as ConnectionTable::Admit says), waits for one, or is closed at once when every connection
  // has calls in handlers.
  std::shared_ptr<support::Budget> connection_descriptors;
  // A connection that starts no call within this is closed: gRPC's own server gives a new
  // connection as long to finish setting up.
  Clock::duration first_call_within = std::chrono::seconds(120);
  // When not 0, bounds the unary calls that wait for their request: past it a new one ends the
  // oldest of the connection with the most waiting (code 8 to its client).
  size_t waiting_calls = 0;
  // When not zero, how long a unary call waits for its request to come whole: past it the call is
  // ended (code 4 to its client, "<method>: the request did not come within <n> ms").
  Clock::duration request_within{};
  // What the calls of one connection may cost: one that goes past is shut down, which ends all its
  // calls at once.
  CallBounds connection_calls;
  // When not 0, the memory quota of the server: what its connections may make gRPC hold at once.
  // gRPC checks a request's size only once the request is whole; past the quota it ends a call of
  // the connection (code 8) rather than take in a request of any size.
  size_t memory_bytes = 0;
  // When not 0, the largest request message gRPC takes: a call whose request is larger is ended with
  // code 8 before its handler reads it (gRPC takes the message in whole first, within the quota).
  size_t request_bytes = 0;
};

// Each call runs its handler on a thread of its own; the thread ends with the call. A unary call
// takes its thread only once its request has arrived: until then it holds no thread and no task,
// and one whose request never comes ends at its deadline, when its client goes, past
// HostLimits::request_within, or when more than HostLimits::waiting_calls such calls wait and it is
// the oldest of the connection with the most. A call that cannot have a thread (none left in the
// host's budget, or the system refuses it) is answered with code 8. A call whose
// client goes away or whose deadline passes has its context ended, which releases a handler that
// waits for a message. Unknown services and methods are answered with code 12.
//
// The host accepts connections itself (one thread for the listener) and hands them to gRPC through
// a relay (one thread for all connections, relay.h) that reads no more of a connection while it
// has its share of the handlers open, so that gRPC parses and queues no more of its calls: an
// accept that fails for want of a descriptor is tried again shortly, so the port serves again as
// soon as descriptors are free. Beyond its bound, the listener closes a connection at once rather
// than keep it, and says so once until it takes one with room to spare again, and at most once a
// minute. A connection whose peer has gone, or ended its side, before the hand-off is closed instead
// (listener.h, ClientGone).
//
// Register everything before Start. Not copyable.
class GrpcServerHost : public ServiceRegistrar {
 public:
  explicit GrpcServerHost(HostLimits limits = {});
  // Shuts the server down if it is running.
  ~GrpcServerHost() override;
  GrpcServerHost(const GrpcServerHost&) = delete;
  GrpcServerHost& operator=(const GrpcServerHost&) = delete;

  void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> implementation) override;
  std::map<std::string, ServiceInfo> GetServiceInfo() const override;

  // Listens on `address` ("host:port"; port 0 picks one) without TLS and starts serving. An empty
  // host means every address: IPv6's and IPv4's where the system has both, IPv4's alone where it
  // has no IPv6. Fails when the address cannot be bound, including when another process holds the
  // port ("listen tcp <address>: bind: <reason>"), and with code 8 when the listener's thread or
  // the relay's cannot be had.
  Status Start(const std::string& address);
  // The port bound by Start.
  int port() const { return port_; }
  // Blocks until Shutdown.
  void Wait();
  // Stops accepting calls, cancels those in flight and waits for their handlers to finish.
  void Shutdown();

 private:
  ServiceTable table_;
  const int64_t handlers_;  // the calls served at once, which connections share; 0: no bound
  const size_t memory_bytes_;   // HostLimits::memory_bytes
  const size_t request_bytes_;  // HostLimits::request_bytes
  const std::shared_ptr<ConnectionTable> connections_;  // shared by the listener and the dispatcher
  std::unique_ptr<CallDispatcher> dispatcher_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Listener> listener_;  // set once serving
  int port_ = 0;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_GRPC_HOST_H_
