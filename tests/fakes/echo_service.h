// EchoService: the test service of rpctest/echo.proto, shared by the transport tests. It records
// what its handlers saw so tests can assert on the server side too.

#ifndef SYSSERVD_TESTS_FAKES_ECHO_SERVICE_H_
#define SYSSERVD_TESTS_FAKES_ECHO_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "rpctest/echo.srv.h"

namespace fakes {

class EchoService : public rpctest::EchoServer {
  using Status = support::Status;

 public:
  // Headers and trailers the handlers set: each request's text under "echo-header" and
  // "echo-trailer" (unary only), plus whatever the client sent under "x-echo".
  support::Result<rpctest::EchoReply> Unary(rpc::CallContext& call,
                                            const rpctest::EchoRequest& request) override {
    unary_calls++;
    {
      std::lock_guard<std::mutex> lock(mu_);
      unary_deadline_ = call.Deadline();
    }
    if (Status waited = Sleep(call, request.sleep_ms()); !waited.ok()) return Finished(waited);
    if (request.throw_()) throw std::runtime_error("boom");
    if (request.fail()) return Finished(Status::Error(request.text()));
    call.SetHeader({{"echo-header", {request.text()}}});
    call.SetTrailer({{"echo-trailer", {request.text()}}});
    if (auto echo = call.incoming_metadata().find("x-echo"); echo != call.incoming_metadata().end()) {
      call.SetTrailer({{"x-echo", echo->second}});
    }
    rpctest::EchoReply reply;
    reply.set_text(request.text());
    reply.set_payload(request.payload());
    Finished(Status());
    return reply;
  }

  support::Status Bidi(rpctest::Echo_BidiServer& stream) override {
    while (true) {
      rpctest::EchoRequest request;
      Status received = stream.Recv(&request);
      if (rpc::IsEndOfStream(received)) return Finished(Status());
      if (!received.ok()) return Finished(received);
      if (request.throw_()) throw std::runtime_error("boom");
      if (request.fail()) return Finished(Status::Error(request.text()));
      if (Status waited = Sleep(stream.context(), request.sleep_ms()); !waited.ok()) return Finished(waited);
      for (int i = 0; i < std::max(1, request.repeat()); ++i) {
        rpctest::EchoReply reply;
        reply.set_text(request.text());
        reply.set_payload(request.payload());
        if (Status sent = stream.Send(reply); !sent.ok()) return Finished(sent);
      }
    }
  }

  support::Status ServerStream(const rpctest::EchoRequest& request,
                               rpctest::Echo_ServerStreamServer& stream) override {
    for (int i = 0; i < request.repeat(); ++i) {
      rpctest::EchoReply reply;
      reply.set_text(request.text() + std::to_string(i));
      if (Status sent = stream.Send(reply); !sent.ok()) return Finished(sent);
    }
    return Finished(Status());
  }

  support::Status ClientStream(rpctest::Echo_ClientStreamServer& stream) override {
    rpctest::EchoReply reply;
    while (true) {
      rpctest::EchoRequest request;
      Status received = stream.Recv(&request);
      if (rpc::IsEndOfStream(received)) break;
      if (!received.ok()) return Finished(received);
      reply.set_text(reply.text() + request.text());
    }
    return Finished(stream.SendAndClose(reply));
  }

  // Waits until a handler has finished and gives what it returned; handlers' results are handed
  // out in the order the handlers finished.
  Status WaitForFinish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!finished_.wait_for(lock, timeout, [&] { return !results_.empty(); })) {
      return Status::Error("no handler finished");
    }
    Status result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

  std::atomic<int> unary_calls{0};

  // The deadline of the last unary handler's context, as the handler found it; none: it had none.
  std::optional<rpc::Clock::time_point> unary_deadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return unary_deadline_;
  }

 private:
  static Status Sleep(rpc::CallContext& call, int64_t ms) {
    if (ms <= 0) return Status();
    if (call.context()->WaitUntil(rpc::Clock::now() + std::chrono::milliseconds(ms))) return call.Err();
    return Status();
  }

  Status Finished(Status result) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(result);
    finished_.notify_all();
    return result;
  }

  std::mutex mu_;
  std::condition_variable finished_;
  std::deque<Status> results_;
  std::optional<rpc::Clock::time_point> unary_deadline_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_ECHO_SERVICE_H_
