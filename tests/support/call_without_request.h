// CallWithoutRequest: a call opened on a gRPC channel that sends no request message, as a client
// that stalls (or means harm) would. It stays open until the server ends it, its deadline passes,
// or the test cancels it or half-closes it.

#ifndef SYSSERVD_TESTS_SUPPORT_CALL_WITHOUT_REQUEST_H_
#define SYSSERVD_TESTS_SUPPORT_CALL_WITHOUT_REQUEST_H_

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace testing_support {

// Not copyable. Going, it cancels the call if it is still open and waits for its end.
class CallWithoutRequest {
 public:
  // Opens `method` ("/pkg.Service/Method") on `stub`. `timeout`, when not zero, is sent as the
  // call's timeout in gRPC's own header only: the client keeps no deadline, so only the server
  // can end the call when it passes. The channel of `stub` is to be kept until this has gone.
  CallWithoutRequest(grpc::GenericStub& stub, const std::string& method,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
      : shared_(std::make_shared<Shared>()), ended_(shared_->done.get_future().share()) {
    auto* reactor = new Reactor(shared_);
    shared_->open = reactor;
    if (timeout.count() > 0) reactor->context.AddMetadata("grpc-timeout", std::to_string(timeout.count()) + "m");
    stub.PrepareBidiStreamingCall(&reactor->context, method, grpc::StubOptions(), reactor);
    reactor->StartCall();
  }
  ~CallWithoutRequest() {
    Cancel();
    ended_.wait();
  }
  CallWithoutRequest(const CallWithoutRequest&) = delete;
  CallWithoutRequest& operator=(const CallWithoutRequest&) = delete;

  // Ends the request direction with no message sent.
  void HalfClose() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->open != nullptr) shared_->open->StartWritesDone();
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->open != nullptr) shared_->open->context.TryCancel();
  }
  // The call's status once it has ended; none if it is still open after `timeout`.
  std::optional<grpc::Status> Ended(std::chrono::milliseconds timeout) {
    if (ended_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  class Reactor;
  struct Shared {
    std::mutex mu;
    Reactor* open = nullptr;  // until the call has ended; guarded by mu
    std::promise<grpc::Status> done;
  };
  // Deletes itself once the call has ended, as gRPC's callback calls must: their call and context
  // go together, on gRPC's thread. The end is told only once they have gone: the context holds
  // its channel, and a test told first may drop its own channel and host meanwhile. The context
  // would then drop the channel's last reference on a thread of gRPC's shared callback queue, and
  // with it the process's last hold on that queue, which gRPC then destroys under the thread that
  // polls it.
  class Reactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Reactor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void OnDone(const grpc::Status& status) override {
      std::shared_ptr<Shared> shared = shared_;
      grpc::Status ended = status;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->open = nullptr;
      }
      delete this;
      shared->done.set_value(std::move(ended));
    }
    grpc::ClientContext context;

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_;
  std::shared_future<grpc::Status> ended_;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_CALL_WITHOUT_REQUEST_H_
