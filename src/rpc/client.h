// Helpers for outgoing calls made with stock gRPC client stubs on behalf of one of our contexts.

#ifndef SYSSERVD_RPC_CLIENT_H_
#define SYSSERVD_RPC_CLIENT_H_

#include <memory>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "rpc/context.h"
#include "support/status.h"

namespace rpc {

// A grpc::ClientContext tied to one of our contexts: it carries the context's deadline, and the
// call is cancelled when the context ends. Keep it alive for the whole call. Not copyable.
class ClientCall {
 public:
  explicit ClientCall(const std::shared_ptr<Context>& context);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  grpc::ClientContext* get() { return &client_context_; }
  grpc::ClientContext& operator*() { return client_context_; }
  grpc::ClientContext* operator->() { return &client_context_; }

 private:
  grpc::ClientContext client_context_;
  std::shared_ptr<Context> context_;
  uint64_t cancel_id_ = 0;
};

// The status of a finished client call, code and message as gRPC gave them.
support::Status FromGrpc(const grpc::Status& status);

}  // namespace rpc

#endif  // SYSSERVD_RPC_CLIENT_H_
