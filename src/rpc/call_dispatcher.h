// CallDispatcher: takes each call gRPC hands a GrpcServerHost to the reactor that serves it.

#ifndef SYSSERVD_RPC_CALL_DISPATCHER_H_
#define SYSSERVD_RPC_CALL_DISPATCHER_H_

#include <cstddef>
#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/connection_table.h"
#include "rpc/service_table.h"
#include "rpc/waiting_calls.h"
#include "support/budget.h"

namespace rpc {

// Counts each call open on its connection in the host's connection table until gRPC is done with
// it, refuses those that no registered service takes (code 12), and serves the others
// (hosted_call.h).
class CallDispatcher : public grpc::CallbackGenericService {
 public:
  // `tasks` bounds the handlers' threads (may be null); `waiting_calls` the unary calls that wait
  // for their request (0: no bound), and `request_within` how long each may (zero: no bound).
  CallDispatcher(const ServiceTable& table, std::shared_ptr<support::Budget> tasks, size_t waiting_calls,
                 Clock::duration request_within, std::shared_ptr<ConnectionTable> connections);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  const ServiceTable& table_;
  const std::shared_ptr<support::Budget> tasks_;  // of the handlers' threads; may be null
  const std::shared_ptr<WaitingCalls> waiting_;  // null: no bound in number or in time
  const std::shared_ptr<ConnectionTable> connections_;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CALL_DISPATCHER_H_
