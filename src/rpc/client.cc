#include "rpc/client.h"

namespace rpc {

ClientCall::ClientCall(const std::shared_ptr<Context>& context) : context_(context) {
  if (auto deadline = context->Deadline()) {
    auto remaining = *deadline - Clock::now();
    client_context_.set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }
  // A context that ends at its deadline needs no cancel: gRPC ends the call at that same deadline
  // itself, and reports it as DEADLINE_EXCEEDED rather than CANCELLED.
  cancel_id_ = context->AfterDone([this] {
    if (!(context_->Err() == ContextDeadlineExceeded())) client_context_.TryCancel();
  });
}

ClientCall::~ClientCall() { context_->StopAfterDone(cancel_id_); }

support::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return support::Status();
  auto code = static_cast<support::Code>(status.error_code());
  // A call ended by its context reads as the context's own reason, whichever side noticed first.
  if (code == support::Code::kDeadlineExceeded && status.error_message() == "Deadline Exceeded") {
    return support::Status(code, ContextDeadlineExceeded().message());
  }
  if (code == support::Code::kCancelled && status.error_message() == "Cancelled") {
    return support::Status(code, ContextCanceled().message());
  }
  return support::Status(code, status.error_message());
}

}  // namespace rpc
