// ClientBidiStream: a bidirectional call to a robot-side server, made with a stock async stub and
// offered as blocking operations.
//
// Why not the stock blocking stream: its constructor cannot report that the call failed to start,
// so a peer that is not running would show only at the first read. Here Open waits until the call
// has started or failed, and a failure is returned at once.
//
// The call is bound to an rpc::Context: when that context ends the call is cancelled, which wakes a
// blocked Read or Write. One thread may read while another writes (or closes the sending side);
// two reads, or two writes, must not run at once. Destroying the stream cancels the call if it is
// still running and waits for gRPC to let go of it; no operation may be running then. Each stream
// has one thread of its own that hands gRPC's completions to the waiting operations: whoever opens
// streams on a peer's behalf counts it among the tasks the peer's work holds, until the stream is
// destroyed.

#ifndef SYSSERVD_DAEMON_SERVICES_CLIENT_BIDI_STREAM_H_
#define SYSSERVD_DAEMON_SERVICES_CLIENT_BIDI_STREAM_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>

#include "rpc/call.h"
#include "rpc/client.h"
#include "rpc/context.h"
#include "support/status.h"
#include "support/threads.h"

namespace sysservd {

template <typename W, typename R>
class ClientBidiStream {
 public:
  using AsyncStream = grpc::ClientAsyncReaderWriterInterface<W, R>;
  // Prepares (does not start) the call: a stub's PrepareAsync<Method>.
  using Prepare =
      std::function<std::unique_ptr<AsyncStream>(grpc::ClientContext*, grpc::CompletionQueue*)>;

  // Starts the call on `context` and waits until it has started. When it cannot start (the peer
  // is unreachable, the context has ended) returns the call's status; when the system has no
  // thread for the stream, NoThreadFor (code 8), with no call made.
  static support::Result<std::unique_ptr<ClientBidiStream>> Open(
      const std::shared_ptr<rpc::Context>& context, const Prepare& prepare) {
    std::unique_ptr<ClientBidiStream> stream(new ClientBidiStream(context));
    stream->poller_ = support::TryStartThread([raw = stream.get()] { raw->Poll(); });
    if (!stream->poller_) return support::NoThreadFor("an outgoing stream");
    stream->stream_ = prepare(stream->call_.get(), &stream->cq_);
    stream->Begin(stream->start_op_);
    stream->stream_->StartCall(&stream->start_op_);
    if (!stream->Await(stream->start_op_)) {
      support::Status status = stream->FinishOnce();
      if (status.ok()) status = rpc::EndOfStream();
      return status;
    }
    return stream;
  }

  ~ClientBidiStream() {
    if (stream_) {
      call_->TryCancel();
      FinishOnce();
    }
    cq_.Shutdown();
    support::JoinStarted(poller_);
  }

  ClientBidiStream(const ClientBidiStream&) = delete;
  ClientBidiStream& operator=(const ClientBidiStream&) = delete;

  // Sends one message. A stream that can no longer send gives rpc::EndOfStream(); its real status
  // comes from Read.
  support::Status Write(const W& message) {
    Begin(write_op_);
    stream_->Write(message, &write_op_);
    return Await(write_op_) ? support::Status() : rpc::EndOfStream();
  }

  // Closes the sending side.
  support::Status CloseSend() {
    Begin(write_op_);
    stream_->WritesDone(&write_op_);
    return Await(write_op_) ? support::Status() : rpc::EndOfStream();
  }

  // Receives the next message. When there is none: rpc::EndOfStream() if the peer ended the call
  // with status OK, the call's status otherwise.
  support::Status Read(R* message) {
    Begin(read_op_);
    stream_->Read(message, &read_op_);
    if (Await(read_op_)) return support::Status();
    support::Status status = FinishOnce();
    return status.ok() ? rpc::EndOfStream() : status;
  }

 private:
  // One kind of operation; gRPC allows one of each kind in flight.
  struct Op {
    bool done = true;  // guarded by mu_
    bool ok = false;   // guarded by mu_; valid once done
  };

  explicit ClientBidiStream(const std::shared_ptr<rpc::Context>& context) : call_(context) {}

  // Delivers completions to whoever waits for them, until the queue is shut down and drained.
  void Poll() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      std::lock_guard<std::mutex> lock(mu_);
      Op* op = static_cast<Op*>(tag);
      op->ok = ok;
      op->done = true;
      completed_.notify_all();
    }
  }

  void Begin(Op& op) {
    std::lock_guard<std::mutex> lock(mu_);
    op.done = false;
  }

  bool Await(Op& op) {
    std::unique_lock<std::mutex> lock(mu_);
    completed_.wait(lock, [&] { return op.done; });
    return op.ok;
  }

  // Collects the call's final status, once; later calls return the same status.
  support::Status FinishOnce() {
    std::lock_guard<std::mutex> lock(finish_mu_);
    if (!finished_) {
      finished_ = true;
      grpc::Status status;
      Begin(finish_op_);
      stream_->Finish(&status, &finish_op_);
      Await(finish_op_);
      final_status_ = rpc::FromGrpc(status);
    }
    return final_status_;
  }

  grpc::CompletionQueue cq_;              // this call's completions; outlives the call
  rpc::ClientCall call_;                  // cancelled when the bound context ends
  std::unique_ptr<AsyncStream> stream_;   // allocated in the call's arena: released before it;
                                          // null when the poller could not start
  std::mutex mu_;
  std::condition_variable completed_;
  Op start_op_, read_op_, write_op_, finish_op_;
  std::mutex finish_mu_;
  bool finished_ = false;                 // guarded by finish_mu_
  support::Status final_status_;          // guarded by finish_mu_
  std::optional<std::thread> poller_;     // started by Open before the call, joined by the destructor
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_CLIENT_BIDI_STREAM_H_
