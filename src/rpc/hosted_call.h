// The reactors of a GrpcServerHost's calls: a call that a registered service serves, and a call
// that none can take.

#ifndef SYSSERVD_RPC_HOSTED_CALL_H_
#define SYSSERVD_RPC_HOSTED_CALL_H_

#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/connection_table.h"
#include "rpc/service_table.h"
#include "rpc/waiting_calls.h"
#include "support/budget.h"
#include "support/status.h"

namespace rpc {

// Starts serving the call on `context` by `route`: its handler runs on a thread of its own,
// counted in `tasks` (may be null) while it runs. A unary call first reads its request, listed in
// `waiting` (null: no bound) meanwhile. The reactor deletes itself once gRPC is done with it, and
// `open` goes with it.
grpc::ServerGenericBidiReactor* NewHostedCall(grpc::GenericCallbackServerContext* context,
                                              ServiceTable::Route route,
                                              const std::shared_ptr<support::Budget>& tasks,
                                              const std::shared_ptr<WaitingCalls>& waiting,
                                              ConnectionTable::OpenCall open);

// Answers a call at once with `status`. The reactor deletes itself once gRPC is done with it, and
// `open` goes with it.
grpc::ServerGenericBidiReactor* NewRefusal(const Status& status, ConnectionTable::OpenCall open);

}  // namespace rpc

#endif  // SYSSERVD_RPC_HOSTED_CALL_H_
