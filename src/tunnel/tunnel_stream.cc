#include "tunnel/tunnel_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/support/client_callback.h>

#include "rpc/call.h"
#include "support/threads.h"

namespace tunnel {

namespace {

using support::Code;
using Clock = std::chrono::steady_clock;

using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;

// What the stream holds of frames whose senders have gone on (posted ones, and chunks that wait to
// leave with their sender's next frame), beyond which a sender waits until its own frame has been
// written: a gateway that stops reading cannot make the robot queue frames without limit. The
// bytes are those gRPC itself would hold for buffered writes; the count is far more than a live
// gateway ever leaves unread of the readers' window updates.
constexpr size_t kMaxHeldFrames = 1024;
constexpr size_t kMaxHeldBytes = 64 * 1024;
// Frames read from the gateway before the tunnel asks for them, so that the next read is under way
// while the tunnel handles a frame.
constexpr size_t kReadAhead = 2;

// Between the stream and the thread that watches it for stalls, which may outlive it.
struct WatchState {
  std::mutex mu;
  std::condition_variable stopped_changed;
  bool stopped = false;  // the stream has finished or gone: nothing more to watch
};

std::string Seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// The stream is the OpenReverseTunnel call in gRPC's callback form. That is the form in which gRPC
// tells a stream that ended before the gateway's response headers (a response of trailers only, or
// a failure before any) from one whose headers came empty; its blocking form leaves the two alike.
//
// The call's reactions, on gRPC's threads, keep its reads and writes going, and a thread of ours
// waits for one of them only where it must: a thread handing a reaction over to another costs far
// more than the operation itself. Frames go out in the order they were handed over, each write
// started as soon as the one before it is done, all but the last of those queued with the buffer
// hint so that one flush carries them all. A sender waits until its frame has been written, but for
// one that waits to leave with its sender's next frame: the stream keeps a copy of it and lets the
// sender go on, as the transport would for a buffered write, while it holds less than its bound.
// Frames from the gateway are read ahead, a few at most, so that a read is under way while the
// tunnel handles the frame before it.
//
// A hold keeps gRPC from ending the call until Finish, after which nothing of ours starts an
// operation. The stream does not go before gRPC is done with the call (OnDone), nor its channel.
//
// A thread of its own watches for stalls: a write under way, or the wait for the gateway's response
// headers, that has made no progress for the stall time cancels the call.
class ChannelTunnelStream : public TunnelStream,
                            private grpc::ClientBidiReactor<ServerToClient, ClientToServer> {
 public:
  ChannelTunnelStream(const std::shared_ptr<rpc::Context>& context, std::chrono::milliseconds stall_timeout)
      : call_(context), stall_timeout_(stall_timeout) {}
  ~ChannelTunnelStream() override {
    StopWatching();
    // Nothing of ours is under way; gRPC's reactions may be, until the call has ended.
    if (started_) {
      Cancel();
      EndCall();
    }
    // Frames of senders that went on, still queued when a write failed: owned by the queue.
    for (Outgoing* outgoing : queue_) {
      if (outgoing->frame == &outgoing->owned) delete outgoing;
    }
  }

  // Starts the thread that watches `self` (this stream); false when the system has none to give.
  bool StartWatching(const std::shared_ptr<ChannelTunnelStream>& self) {
    return support::RunDetached([weak = std::weak_ptr<ChannelTunnelStream>(self), state = watch_,
                                 stall_timeout = stall_timeout_] { Watch(weak, state, stall_timeout); });
  }

  // Opens the call on `stub`, which has a callback form, and starts reading.
  void Open(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub) {
    stub_ = std::move(stub);
    headers_wait_since_ = Now();
    stub_->async()->OpenReverseTunnel(call_.get(), this);
    started_ = true;
    AddHold();
    reading_ = true;
    StartRead(&incoming_);
    StartCall();
  }

  Status Send(const ServerToClient& frame, Flush flush) override {
    if (flush == Flush::kWithNext) return Hand(Own(ServerToClient(frame), flush));
    Outgoing outgoing{.frame = &frame, .flush = flush};
    return SendAndWait(&outgoing);
  }

  void Post(ServerToClient frame, Flush flush) override { Hand(Own(std::move(frame), flush)); }

  bool Recv(ClientToServer* frame) override {
    std::unique_lock<std::mutex> lock(recv_mu_);
    read_changed_.wait(lock, [&] { return !read_.empty() || read_ended_; });
    if (read_.empty()) return false;
    *frame = std::move(read_.front());
    read_.pop_front();
    // Under the lock, so that Finish, which ends the reads before it lets gRPC end the call, does
    // not come between.
    if (!reading_ && !read_ended_) {
      reading_ = true;
      StartRead(&incoming_);
    }
    return true;
  }

  // Frames handed over before the half-close still go out first.
  void CloseSend() override {
    Outgoing outgoing{.frame = nullptr};
    SendAndWait(&outgoing);
  }

  void Cancel() override { call_->TryCancel(); }

  Status Finish() override {
    {
      // No write may run while the call finishes; later sends are refused.
      std::unique_lock<std::mutex> lock(send_mu_);
      closed_ = true;
      idle_.wait(lock, [&] { return writing_ == nullptr; });
    }
    {
      std::lock_guard<std::mutex> lock(recv_mu_);
      read_ended_ = true;
    }
    StopWatching();
    Status ended = rpc::FromGrpc(EndCall());
    std::lock_guard<std::mutex> lock(stall_mu_);
    return stall_ ? *stall_ : ended;
  }

  rpc::ClientCall& call() { return call_; }

  // Waits for the gateway's response headers. A stream that ended before them was never opened:
  // it gives how it ended (the end-of-stream error when the gateway ended it normally), and the
  // stall error when they did not come in time.
  support::Result<rpc::Metadata> WaitForHeaders() {
    bool came;
    {
      std::unique_lock<std::mutex> lock(end_mu_);
      end_changed_.wait(lock, [&] { return headers_.has_value(); });
      came = *headers_;
    }
    headers_wait_since_ = kIdle;
    {
      std::lock_guard<std::mutex> lock(stall_mu_);
      if (stall_) return *stall_;
    }
    if (!came) {
      Status ended = Finish();
      return ended.ok() ? rpc::EndOfStream() : ended;
    }
    return rpc::FromGrpcMetadata(call_->GetServerInitialMetadata());
  }

 private:
  // A queued frame. A waiting sender's entry lives on its stack and is marked done once written;
  // an owned one (the sender has gone on) holds its frame and is deleted once written. A null frame
  // is the half-close.
  struct Outgoing {
    const ServerToClient* frame;
    Flush flush = Flush::kNow;
    std::condition_variable* written = nullptr;  // the waiting sender's
    bool done = false;
    bool sent = false;
    size_t bytes = 0;  // of an owned frame
    ServerToClient owned = {};
  };

  static std::unique_ptr<Outgoing> Own(ServerToClient frame, Flush flush) {
    auto outgoing = std::make_unique<Outgoing>();
    outgoing->owned = std::move(frame);
    outgoing->frame = &outgoing->owned;
    outgoing->flush = flush;
    outgoing->bytes = outgoing->owned.ByteSizeLong();
    return outgoing;
  }

  // Queues an owned frame and lets the caller go on while the stream holds less than its bound;
  // beyond it, the caller waits until the frame has been written. An error when the sending side
  // has been closed (the stream failed, or was half-closed).
  Status Hand(std::unique_ptr<Outgoing> owned) {
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return rpc::EndOfStream();
    if (held_frames_ < kMaxHeldFrames && held_bytes_ + owned->bytes <= kMaxHeldBytes) {
      held_frames_++;
      held_bytes_ += owned->bytes;
      Enqueue(lock, owned.release());
      return Status();
    }
    Outgoing mine{.frame = &owned->owned, .flush = owned->flush};
    return Wait(lock, &mine);
  }

  // Queues the entry of a sender that waits, and waits until it has been written; an error when it
  // was not.
  Status SendAndWait(Outgoing* mine) {
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return rpc::EndOfStream();
    return Wait(lock, mine);
  }
  Status Wait(std::unique_lock<std::mutex>& lock, Outgoing* mine) {
    // Woken alone: a thousand calls' senders may wait at once.
    std::condition_variable written;
    mine->written = &written;
    Enqueue(lock, mine);
    written.wait(lock, [&] { return mine->done; });
    return mine->sent ? Status() : rpc::EndOfStream();
  }

  void Enqueue(std::unique_lock<std::mutex>& lock, Outgoing* outgoing) {
    queue_.push_back(outgoing);
    if (writing_ == nullptr) WriteNext(lock);
  }

  // Starts writing the first queued frame. Called with the lock held, no write under way and a
  // frame queued; the lock is let go while the write starts (whose end may come on another thread
  // at once).
  void WriteNext(std::unique_lock<std::mutex>& lock) {
    Outgoing* next = queue_.front();
    queue_.pop_front();
    writing_ = next;
    // Each write that the gateway takes is progress; one that it does not take is a stall.
    write_wait_since_ = Now();
    grpc::WriteOptions options;
    if (!queue_.empty() || next->flush == Flush::kWithNext) options.set_buffer_hint();
    lock.unlock();
    if (next->frame == nullptr) {
      StartWritesDone();
    } else {
      StartWrite(next->frame, options);
    }
    lock.lock();
  }

  void OnWriteDone(bool ok) override { WriteDone(ok); }
  void OnWritesDoneDone(bool ok) override { WriteDone(ok); }

  // The write under way has ended: it settles its frame and starts the next one. After a failed
  // write, the half-close, or once Finish has begun, nothing more is written: what is queued fails.
  void WriteDone(bool ok) {
    std::unique_lock<std::mutex> lock(send_mu_);
    Outgoing* written = writing_;
    writing_ = nullptr;
    if (!ok || written->frame == nullptr) closed_ = true;
    Settle(written, ok);
    if (closed_) {
      for (Outgoing* outgoing : queue_) Settle(outgoing, false);
      queue_.clear();
    }
    if (queue_.empty()) {
      write_wait_since_ = kIdle;
    } else {
      WriteNext(lock);
    }
    if (writing_ == nullptr) idle_.notify_all();
  }

  void Settle(Outgoing* outgoing, bool sent) {
    if (outgoing->frame == &outgoing->owned) {
      held_frames_--;
      held_bytes_ -= outgoing->bytes;
      delete outgoing;
    } else {
      outgoing->done = true;
      outgoing->sent = sent;
      outgoing->written->notify_one();
    }
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(recv_mu_);
    reading_ = false;
    if (!ok) {
      read_ended_ = true;
    } else {
      read_.push_back(std::move(incoming_));
      if (!read_ended_ && read_.size() < kReadAhead) {
        reading_ = true;
        // gRPC cannot end the call while this reaction runs, and may run the next one at once.
        lock.unlock();
        StartRead(&incoming_);
        lock.lock();
      }
    }
    read_changed_.notify_one();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard<std::mutex> lock(end_mu_);
    headers_ = ok;
    end_changed_.notify_one();
  }

  void OnDone(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(end_mu_);
    status_ = status;
    done_ = true;
    end_changed_.notify_all();
  }

  // Lets gRPC end the call (once nothing of ours starts an operation any more) and gives its status
  // once it has.
  grpc::Status EndCall() {
    std::unique_lock<std::mutex> lock(end_mu_);
    if (!released_) {
      released_ = true;
      lock.unlock();
      RemoveHold();
      lock.lock();
    }
    end_changed_.wait(lock, [&] { return done_; });
    return status_;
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
    Cancel();
    return true;
  }

  void StopWatching() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->stopped = true;
    watch_->stopped_changed.notify_all();
  }

  rpc::ClientCall call_;
  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;  // keeps the channel alive
  bool started_ = false;  // Open has started the call

  std::mutex send_mu_;
  std::condition_variable idle_;     // no write is under way
  std::deque<Outgoing*> queue_;      // frames waiting to be written, in order
  Outgoing* writing_ = nullptr;      // the frame being written
  size_t held_frames_ = 0;           // owned frames queued or being written
  size_t held_bytes_ = 0;            // and their bytes
  bool closed_ = false;              // no more sends

  std::mutex recv_mu_;
  std::condition_variable read_changed_;
  ClientToServer incoming_;          // the frame being read
  std::deque<ClientToServer> read_;  // frames read and not yet taken
  bool reading_ = false;             // a read is under way
  bool read_ended_ = false;          // no more reads: one has failed, or the call is finishing

  std::mutex end_mu_;
  std::condition_variable end_changed_;  // the headers have come or not, or the call has ended
  std::optional<bool> headers_;              // whether they came, once known
  bool released_ = false;                    // the hold is gone
  bool done_ = false;                        // gRPC is done with the call
  grpc::Status status_;

  // When the wait on the gateway under way began or last made progress (steady clock); kIdle
  // when there is none.
  std::atomic<Clock::rep> headers_wait_since_{kIdle};
  std::atomic<Clock::rep> write_wait_since_{kIdle};
  const std::chrono::milliseconds stall_timeout_;
  const std::shared_ptr<WatchState> watch_ = std::make_shared<WatchState>();
  std::mutex stall_mu_;
  std::optional<Status> stall_;      // why the watch cancelled the call
};

}  // namespace

support::Result<OpenedTunnel> OpenReverseTunnel(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub,
                                                const std::shared_ptr<rpc::Context>& context,
                                                const rpc::Metadata& metadata,
                                                std::chrono::milliseconds stall_timeout) {
  if (Status valid = rpc::CheckMetadata(metadata); !valid.ok()) return valid;
  if (stub->async() == nullptr) return Status(Code::kInvalidArgument, "the tunnel stub has no callback form");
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
    stream->Finish();
    return headers.status();
  }
  return OpenedTunnel{stream, *std::move(headers)};
}

}  // namespace tunnel
