// WaitingCalls: the unary calls of a GrpcServerHost that wait for their request, and their bound.

#ifndef SYSSERVD_RPC_WAITING_CALLS_H_
#define SYSSERVD_RPC_WAITING_CALLS_H_

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/generic/async_generic_service.h>

#include "rpc/warning_pace.h"

namespace rpc {

// The unary calls whose request has not come yet, oldest first. Such a call holds no thread and no
// task, but gRPC holds its call for it (some 20 KiB) for as long as its client keeps the request
// back. Past the bound a new one ends the oldest: a client that opens them without end holds a
// bounded amount, and cannot keep the next caller out. A client sends a unary call's request right
// behind its headers, so only a call whose client holds the request back waits long enough to be
// ended.
class WaitingCalls {
 public:
  // One call while it waits.
  class Entry {
   public:
    explicit Entry(grpc::GenericCallbackServerContext* context) : context_(context) {}
    // The call's read has ended (its request came, or the call ended): nothing ends it from here
    // on. Whether it was ended for a newer call.
    bool Done();

   private:
    friend class WaitingCalls;
    // Cancels the call unless its read has ended already; the read then ends at once. Held, the
    // lock keeps the call, and `context_` with it, from ending meanwhile, as its read must end
    // first; recursive in case gRPC ends that read on this very thread.
    void End();

    std::recursive_mutex mu_;
    grpc::GenericCallbackServerContext* const context_;
    bool done_ = false;
    bool ended_ = false;
    // Where it is listed, while it is; guarded by the WaitingCalls' mutex.
    std::optional<std::list<std::shared_ptr<Entry>>::iterator> where_;
  };

  explicit WaitingCalls(size_t bound) : bound_(bound) {}

  // Lists a call of `method` that waits for its request; past the bound, ends the oldest.
  std::shared_ptr<Entry> Add(grpc::GenericCallbackServerContext* context, const std::string& method);

  // The call no longer waits. Whether it was ended for a newer call.
  bool Remove(const std::shared_ptr<Entry>& entry);

 private:
  const size_t bound_;
  WarningPace pace_;
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_WAITING_CALLS_H_
