#include "tunnel/tunnel_stream.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/client_callback.h>

#include "rpc/call.h"
#include "support/threads.h"

namespace tunnel {

namespace {

using support::Code;
using Clock = std::chrono::steady_clock;

// Window updates waiting in the stream's queue beyond which a reader that posts one waits until
// its own is written, as a sender does: a gateway that stops reading cannot make the robot queue
// them without limit. Far more than a live gateway ever leaves unread.
constexpr size_t kMaxPostedFrames = 1024;

// Between the stream and the thread that watches it for stalls, which may outlive it.
struct WatchState {
  std::mutex mu;
  std::condition_variable stopped_changed;
  bool stopped = false;  // the stream has finished or gone: nothing more to watch
};

std::string Seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// Frames from several threads go out in batches: a sender that finds nobody writing becomes the
// writer and writes what has queued up meanwhile, letting gRPC hold all but the last frame of a
// batch so that one flush carries them all. Once its own frame is out it hands the writing over to
// a sender still waiting, so nobody writes for the others for long.
//
// A thread of its own watches for stalls: a write under way, or the wait for the gateway's response
// headers, that has made no progress for the stall time cancels the call.
class ChannelTunnelStream : public TunnelStream {
 public:
  ChannelTunnelStream(const std::shared_ptr<rpc::Context>& context, std::chrono::milliseconds stall_timeout)
      : call_(context), stall_timeout_(stall_timeout) {}
  ~ChannelTunnelStream() override {
    StopWatching();
    // Posted frames are owned by the queue; senders' entries cannot be left (they wait for theirs).
    for (Outgoing* outgoing : queue_) {
      if (outgoing->frame == &outgoing->owned) delete outgoing;
    }
  }

  // Starts the thread that watches `self` (this stream); false when the system has none to give.
  bool StartWatching(const std::shared_ptr<ChannelTunnelStream>& self) {
    return support::RunDetached([weak = std::weak_ptr<ChannelTunnelStream>(self), state = watch_,
                                 stall_timeout = stall_timeout_] { Watch(weak, state, stall_timeout); });
  }

  void Open(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub) {
    stub_ = std::move(stub);
    headers_wait_since_ = Now();
    stream_ = stub_->OpenReverseTunnel(call_.get());
  }

  Status Send(const revtunnel::v1::ServerToClient& frame, Flush flush) override {
    Outgoing outgoing{.frame = &frame, .flush = flush};
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return rpc::EndOfStream();
    Write(lock, &outgoing);
    return outgoing.sent ? Status() : rpc::EndOfStream();
  }

  void Post(revtunnel::v1::ServerToClient frame, Flush flush) override {
    auto outgoing = std::make_unique<Outgoing>();
    outgoing->owned = std::move(frame);
    outgoing->frame = &outgoing->owned;
    outgoing->flush = flush;
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return;
    if (posted_ >= kMaxPostedFrames) {
      Outgoing mine{.frame = &outgoing->owned, .flush = flush};  // a sender's entry
      Write(lock, &mine);
      return;
    }
    queue_.push_back(outgoing.release());
    posted_++;
    if (!writing_) WriteBatches(lock, nullptr);
  }

  bool Recv(revtunnel::v1::ClientToServer* frame) override {
    std::lock_guard<std::mutex> lock(recv_mu_);
    if (ended_) return false;
    if (!stream_->Read(frame)) {
      ended_ = true;
      return false;
    }
    return true;
  }

  // Frames handed over before the half-close still go out first.
  void CloseSend() override {
    Outgoing outgoing{.frame = nullptr};
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return;
    Write(lock, &outgoing);
    closed_ = true;
  }

  void Cancel() override { call_->TryCancel(); }

  Status Finish() override {
    {
      // No write may run while the call finishes; later sends are refused.
      std::unique_lock<std::mutex> lock(send_mu_);
      closed_ = true;
      written_.wait(lock, [&] { return !writing_; });
    }
    StopWatching();
    std::lock_guard<std::mutex> lock(recv_mu_);
    if (!finished_) {
      finished_ = true;
      status_ = rpc::FromGrpc(stream_->Finish());
      std::lock_guard<std::mutex> stall_lock(stall_mu_);
      if (stall_) status_ = *stall_;
    }
    return status_;
  }

  rpc::ClientCall& call() { return call_; }

  // Waits for the gateway's response headers. A stream that ended before them was never opened:
  // it gives how it ended (the end-of-stream error when the gateway ended it normally), and the
  // stall error when they did not come in time.
  support::Result<rpc::Metadata> WaitForHeaders() {
    stream_->WaitForInitialMetadata();
    headers_wait_since_ = kIdle;
    {
      std::lock_guard<std::mutex> lock(stall_mu_);
      if (stall_) return *stall_;
    }
    if (EndedBeforeHeaders()) {
      revtunnel::v1::ClientToServer frame;
      while (Recv(&frame)) {
      }
      Status ended = Finish();
      return ended.ok() ? rpc::EndOfStream() : ended;
    }
    return rpc::FromGrpcMetadata(call_->GetServerInitialMetadata());
  }

 private:
  // A queued frame. A sender's entry lives on its stack and is marked done once written; a posted
  // one owns its frame and is deleted once written. A null frame is the half-close.
  struct Outgoing {
    const revtunnel::v1::ServerToClient* frame;
    Flush flush = Flush::kNow;
    bool done = false;
    bool sent = false;
    revtunnel::v1::ServerToClient owned = {};
  };

  // Queues `mine` (a sender's own entry) and waits until it has been written, writing batches
  // itself whenever nobody else is.
  void Write(std::unique_lock<std::mutex>& lock, Outgoing* mine) {
    queue_.push_back(mine);
    waiting_senders_++;
    while (true) {
      written_.wait(lock, [&] { return mine->done || !writing_; });
      if (mine->done) return;
      WriteBatches(lock, mine);
      if (mine->done) return;
    }
  }

  // Writes batches until the queue is empty, or until `mine` is out and another sender waits to
  // take over. Called with the lock held and nobody writing.
  void WriteBatches(std::unique_lock<std::mutex>& lock, Outgoing* mine) {
    writing_ = true;
    while (!queue_.empty()) {
      std::vector<Outgoing*> batch;
      batch.swap(queue_);
      bool ok = !closed_;
      lock.unlock();
      // Each write that the gateway takes is progress; one that it does not take is a stall.
      write_wait_since_ = Now();
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i]->frame == nullptr) {
          if (ok) stream_->WritesDone();
          ok = false;
          continue;
        }
        grpc::WriteOptions options;
        if (i + 1 < batch.size() || batch[i]->flush == Flush::kWithNext) options.set_buffer_hint();
        ok = ok && stream_->Write(*batch[i]->frame, options);
        batch[i]->sent = ok;
        write_wait_since_ = Now();
      }
      write_wait_since_ = kIdle;
      lock.lock();
      if (!ok) closed_ = true;
      for (Outgoing* outgoing : batch) {
        if (outgoing->frame == &outgoing->owned) {
          posted_--;
          delete outgoing;
        } else {
          outgoing->done = true;
          waiting_senders_--;
        }
      }
      if ((mine == nullptr || mine->done) && waiting_senders_ > 0) break;
    }
    writing_ = false;
    written_.notify_all();
  }

  // Once the headers have been waited for: whether the call ended before they came (a response of
  // trailers only, or a failure before any). gRPC's callback API reports this, through the one
  // test that its reactors share; its sync API leaves the headers empty as if they had come.
  bool EndedBeforeHeaders() {
    struct Probe : grpc::internal::ClientReactor {
      void OnDone(const grpc::Status&) override {}
    };
    return Probe().InternalTrailersOnly(call_->c_call());
  }

  // ---- stalls ----

  static constexpr Clock::rep kIdle = 0;  // no wait on the gateway under way
  static Clock::rep Now() { return Clock::now().time_since_epoch().count(); }

  // Until the stream has finished or gone: every quarter of the stall time, cancels the stream
  // when a wait on the gateway has made no progress for the stall time.
  static void Watch(const std::weak_ptr<ChannelTunnelStream>& weak, const std::shared_ptr<WatchState>& state,
                    std::chrono::milliseconds stall_timeout) {
    const auto tick = std::max<Clock::duration>(stall_timeout / 4, std::chrono::milliseconds(1));
    while (true) {
      {
        std::unique_lock<std::mutex> lock(state->mu);
        if (state->stopped_changed.wait_for(lock, tick, [&] { return state->stopped; })) return;
      }
      // Taken outside the state's lock: the last owner may let go of the stream here, and its
      // destructor takes that lock.
      std::shared_ptr<ChannelTunnelStream> stream = weak.lock();
      if (stream == nullptr || stream->CancelIfStalled()) return;
    }
  }

  // True (and the call cancelled) when the headers or a write have waited for the stall time.
  bool CancelIfStalled() {
    Clock::rep now = Now();
    auto waited_too_long = [&](Clock::rep since) {
      return since != kIdle && Clock::duration(now - since) >= stall_timeout_;
    };
    std::optional<Status> stall;
    if (waited_too_long(headers_wait_since_)) {
      stall = Status(Code::kUnavailable,
                     fmt::format("the tunnel gateway sent no response headers within {}", Seconds(stall_timeout_)));
    } else if (waited_too_long(write_wait_since_)) {
      stall = Status(Code::kUnavailable,
                     fmt::format("the tunnel gateway took no frame for {}", Seconds(stall_timeout_)));
    } else {
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(stall_mu_);
      stall_ = std::move(stall);
    }
    call_->TryCancel();
    return true;
  }

  void StopWatching() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->stopped = true;
    watch_->stopped_changed.notify_all();
  }

  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;  // keeps the channel alive
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<revtunnel::v1::ServerToClient,
                                                    revtunnel::v1::ClientToServer>> stream_;
  std::mutex send_mu_;
  std::condition_variable written_;  // a batch is out, or the writing is free to take
  std::vector<Outgoing*> queue_;     // frames waiting to be written, in order
  int waiting_senders_ = 0;          // senders whose frames are queued or being written
  size_t posted_ = 0;                // posted frames in the queue
  bool writing_ = false;             // a sender is writing batches
  bool closed_ = false;              // no more sends
  // When the wait on the gateway under way began or last made progress (steady clock); kIdle
  // when there is none.
  std::atomic<Clock::rep> headers_wait_since_{kIdle};
  std::atomic<Clock::rep> write_wait_since_{kIdle};
  const std::chrono::milliseconds stall_timeout_;
  const std::shared_ptr<WatchState> watch_ = std::make_shared<WatchState>();
  std::mutex stall_mu_;
  std::optional<Status> stall_;      // why the watch cancelled the call
  std::mutex recv_mu_;
  bool ended_ = false;     // Read has failed
  bool finished_ = false;
  Status status_;
};

}  // namespace

support::Result<OpenedTunnel> OpenReverseTunnel(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub,
                                                const std::shared_ptr<rpc::Context>& context,
                                                const rpc::Metadata& metadata,
                                                std::chrono::milliseconds stall_timeout) {
  if (Status valid = rpc::CheckMetadata(metadata); !valid.ok()) return valid;
  auto stream = std::make_shared<ChannelTunnelStream>(context, stall_timeout);
  for (const auto& [key, values] : metadata) {
    for (const std::string& value : values) stream->call()->AddMetadata(key, value);
  }
  if (!stream->StartWatching(stream)) {
    return Status(Code::kResourceExhausted, "no thread left to watch the tunnel");
  }
  stream->Open(std::move(stub));
  support::Result<rpc::Metadata> headers = stream->WaitForHeaders();
  if (!headers.ok()) {
    stream->Cancel();
    revtunnel::v1::ClientToServer frame;
    while (stream->Recv(&frame)) {
    }
    stream->Finish();
    return headers.status();
  }
  return OpenedTunnel{stream, *std::move(headers)};
}

}  // namespace tunnel
