#include "rpc/client.h"

namespace rpc {

ClientCall::ClientCall(const std::shared_ptr<Context>& context) : context_(context) {
  if (auto deadline = context->Deadline()) {
    auto remaining = *deadline - Clock::now();
    client_context_.set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }
  cancel_id_ = context->AfterDone([this] { client_context_.TryCancel(); });
}

ClientCall::~ClientCall() { context_->StopAfterDone(cancel_id_); }

support::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return support::Status();
  return support::Status(static_cast<support::Code>(status.error_code()), status.error_message());
}

}  // namespace rpc
