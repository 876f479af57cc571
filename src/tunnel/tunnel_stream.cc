#include "tunnel/tunnel_stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <variant>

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

// What the stream holds of frames whose senders have gone on before their write, beyond which a
// sender waits until its own frame has been written: a gateway that stops reading cannot make the
// robot queue frames without limit. The bytes are those gRPC itself would hold for buffered writes;
// the count is far more than a live gateway ever leaves unread of the readers' window updates.
constexpr size_t kMaxHeldFrames = 1024;
constexpr size_t kMaxHeldBytes = 64 * 1024;
// Frames read from the gateway before the tunnel asks for them: a call's frames that come together
// (its new_stream, request and half-close) are read one after the other while the tunnel handles
// the first. Reading ahead stops at kReadAheadFrames frames, or once their bytes reach
// kReadAheadBytes: what waits is then at most those bytes and one frame, besides the frame being
// read.
constexpr size_t kReadAheadFrames = 4;
constexpr size_t kReadAheadBytes = 64 * 1024;

std::string Seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// What the stream and the thread that watches it for stalls share, which that thread may hold after
// the stream has gone: how the call has got on, under the stream's end lock.
struct EndState {
  std::mutex mu;
  std::condition_variable changed;  // any of the below changed
  std::optional<bool> headers;      // whether the gateway's response headers came, once known
  bool released = false;            // the hold that keeps gRPC from ending the call is gone
  bool done = false;                // gRPC is done with the call
  grpc::Status status;              // and how it ended
  std::optional<Status> stall;      // why the watch cancelled the call
  bool stopped = false;             // the stream has finished or gone: nothing more to watch
};

// The stream is the OpenReverseTunnel call in gRPC's callback form. That is the form in which gRPC
// tells a stream that ended before the gateway's response headers (a response of trailers only, or
// a failure before any) from one whose headers came empty; its blocking form leaves the two alike.
//
// Which thread runs what. A thread handing work over to another costs far more than the operation
// itself, so a thread of ours waits for gRPC only where it must:
// - Senders (the carried calls' threads, the tunnel's sending thread) queue their frames in one
//   queue, in order. A frame goes in as a held frame, a copy the stream owns, and its sender goes on
//   at once, as long as the held frames queued or being written stay within kMaxHeldFrames and
//   kMaxHeldBytes; past that bound, and for the half-close, the sender's frame goes in as an awaited
//   one, and the sender waits on its own stack until its write has ended. The sender that finds no
//   write under way starts one.
// - gRPC's threads run the reactions. A write's end (OnWriteDone, OnWritesDoneDone) settles its
//   frame (frees a held one, wakes an awaited one's sender) and starts the next queued write; all but
//   the last of those queued go with the buffer hint, so that one flush carries them all. A read's
//   end (OnReadDone) queues the frame for Recv and starts the next read while the frames waiting
//   stay within the read-ahead. The headers' and the call's ends wake whoever waits for them.
// - The tunnel's reading thread takes frames with Recv (and starts the read that the read-ahead
//   left off), and ends the stream with Finish; the thread that opens the tunnel waits for the
//   headers.
// - A thread of its own watches for stalls: a write under way that has made no progress for the
//   stall time, or a wait for the gateway's response headers that has lasted the time drawn for
//   it, cancels the call.
// Three locks, none taken while another is held: send_mu_ (the queue and the write under way),
// recv_mu_ (the frames read and the read under way) and the end lock (EndState).
//
// A held frame whose write fails (the call has ended) is not lost unseen: a failed write closes the
// sending side and drops what is queued, so that the next send of any sender gives the end-of-stream
// error, and Finish gives why the call ended.
//
// A hold keeps gRPC from ending the call until Finish, after which nothing of ours starts an
// operation. The stream does not go before gRPC is done with the call (OnDone), nor its channel.
class ChannelTunnelStream : public TunnelStream,
                            private grpc::ClientBidiReactor<ServerToClient, ClientToServer> {
 public:
  ChannelTunnelStream(const std::shared_ptr<rpc::Context>& context, std::chrono::milliseconds stall_timeout)
      : call_(context), stall_timeout_(stall_timeout), headers_wait_(HeadersWait(stall_timeout)) {}
  ~ChannelTunnelStream() override {
    StopWatching();
    // Nothing of ours is under way; gRPC's reactions may be, until the call has ended.
    if (started_) {
      Cancel();
      EndCall();
    }
  }

  // Starts the thread that watches `self` (this stream), and with it the wait for the gateway's
  // headers; false when the system has no thread to give.
  bool StartWatching(const std::shared_ptr<ChannelTunnelStream>& self) {
    headers_wait_since_ = Now();
    return support::RunDetached(
        [weak = std::weak_ptr<ChannelTunnelStream>(self), end = end_] { Watch(weak, end); });
  }

  // Opens the call on `stub`, which has a callback form, and starts reading.
  void Open(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub) {
    stub_ = std::move(stub);
    stub_->async()->OpenReverseTunnel(call_.get(), this);
    started_ = true;
    AddHold();
    reading_ = true;
    StartRead(&incoming_);
    StartCall();
  }

  Status Send(const ServerToClient& frame, Flush flush) override {
    // Copied before the lock is taken where it may be held: most frames are.
    size_t bytes = frame.ByteSizeLong();
    std::optional<ServerToClient> copy;
    if (bytes <= kMaxHeldBytes) copy.emplace(frame);
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return rpc::EndOfStream();
    if (copy && HasRoomFor(bytes)) {
      Hold(lock, Held{.frame = std::move(*copy), .flush = flush, .bytes = bytes});
      return Status();
    }
    return Await(lock, &frame, flush);
  }

  void Post(ServerToClient frame, Flush flush) override {
    size_t bytes = frame.ByteSizeLong();
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return;
    if (HasRoomFor(bytes)) {
      Hold(lock, Held{.frame = std::move(frame), .flush = flush, .bytes = bytes});
    } else {
      Await(lock, &frame, flush);
    }
  }

  bool Recv(ClientToServer* frame) override {
    std::unique_lock<std::mutex> lock(recv_mu_);
    read_changed_.wait(lock, [&] { return !read_.empty() || read_ended_; });
    if (read_.empty()) return false;
    *frame = std::move(read_.front().frame);
    read_bytes_ -= read_.front().bytes;
    read_.pop_front();
    // The read starts with the lock held, so that Finish, which ends the reads before it lets gRPC
    // end the call, does not come between. That is safe only because gRPC never runs a client
    // stream's reaction on the thread that starts the operation (its client stream starts each with
    // can_inline false): OnReadDone, which takes this lock, runs on one of gRPC's threads. With no
    // frame left waiting there is always room: Recv never waits with no read under way.
    if (!reading_ && MayReadAheadLocked()) {
      reading_ = true;
      StartRead(&incoming_);
    }
    return true;
  }

  // Frames handed over before the half-close still go out first.
  void CloseSend() override {
    std::unique_lock<std::mutex> lock(send_mu_);
    if (!closed_) Await(lock, nullptr, Flush::kNow);
  }

  void Cancel() override { call_->TryCancel(); }

  Status Finish() override {
    {
      // No write may run while the call finishes; later sends are refused, and what is still
      // queued is dropped once the write under way has ended.
      std::unique_lock<std::mutex> lock(send_mu_);
      closed_ = true;
      idle_.wait(lock, [&] { return !writing_.has_value(); });
    }
    {
      std::lock_guard<std::mutex> lock(recv_mu_);
      read_ended_ = true;
    }
    StopWatching();
    grpc::Status ended = EndCall();
    std::lock_guard<std::mutex> lock(end_->mu);
    return end_->stall ? *end_->stall : rpc::FromGrpc(ended);
  }

  rpc::ClientCall& call() { return call_; }

  // Waits for the gateway's response headers. A stream that ended before them was never opened:
  // it gives how it ended (the end-of-stream error when the gateway ended it normally), and the
  // stall error when they did not come in time.
  support::Result<rpc::Metadata> WaitForHeaders() {
    bool came;
    {
      std::unique_lock<std::mutex> lock(end_->mu);
      end_->changed.wait(lock, [&] { return end_->headers.has_value(); });
      headers_wait_since_ = kIdle;
      if (end_->stall) return *end_->stall;
      came = *end_->headers;
    }
    if (!came) {
      Status ended = Finish();
      return ended.ok() ? rpc::EndOfStream() : ended;
    }
    return rpc::FromGrpcMetadata(call_->GetServerInitialMetadata());
  }

 private:
  // A frame whose sender has gone on: the stream owns it until its write has ended.
  struct Held {
    ServerToClient frame;
    Flush flush;
    size_t bytes;  // counted in held_bytes_
  };
  // A frame whose sender waits until its write has ended: it lives on the sender's stack, and the
  // sender is woken alone (a thousand calls' senders may wait at once).
  struct Awaited {
    const ServerToClient* frame;  // null: the half-close
    Flush flush;
    std::condition_variable ended{};
    bool done = false;  // the write has ended (or will not be made)
    bool sent = false;  // and the gateway's side took it
  };
  using Outgoing = std::variant<Held, Awaited*>;

  // Whether the held frames stay within their bound with one more of `bytes`.
  bool HasRoomFor(size_t bytes) const {
    return held_frames_ < kMaxHeldFrames && held_bytes_ + bytes <= kMaxHeldBytes;
  }

  // Queues `held`, for which there is room.
  void Hold(std::unique_lock<std::mutex>& lock, Held held) {
    held_frames_++;
    held_bytes_ += held.bytes;
    Enqueue(lock, std::move(held));
  }

  // Queues `frame` (null: the half-close) as awaited and waits until its write has ended; an error
  // when it was not written.
  Status Await(std::unique_lock<std::mutex>& lock, const ServerToClient* frame, Flush flush) {
    Awaited mine{.frame = frame, .flush = flush};
    Enqueue(lock, &mine);
    mine.ended.wait(lock, [&] { return mine.done; });
    return mine.sent ? Status() : rpc::EndOfStream();
  }

  void Enqueue(std::unique_lock<std::mutex>& lock, Outgoing outgoing) {
    queue_.push_back(std::move(outgoing));
    if (!writing_) WriteNext(lock);
  }

  // Starts writing the first queued frame. Called with the lock held, no write under way and a
  // frame queued; the lock is let go while the write starts (whose end may come on another thread
  // at once).
  void WriteNext(std::unique_lock<std::mutex>& lock) {
    writing_.emplace(std::move(queue_.front()));
    queue_.pop_front();
    const ServerToClient* frame;
    Flush flush;
    if (Held* held = std::get_if<Held>(&*writing_)) {
      frame = &held->frame;
      flush = held->flush;
    } else {
      Awaited* awaited = std::get<Awaited*>(*writing_);
      frame = awaited->frame;
      flush = awaited->flush;
    }
    // Each write that the gateway takes is progress; one that it does not take is a stall.
    write_wait_since_ = Now();
    grpc::WriteOptions options;
    if (!queue_.empty() || flush == Flush::kWithNext) options.set_buffer_hint();
    lock.unlock();
    if (frame == nullptr) {
      StartWritesDone();
    } else {
      StartWrite(frame, options);
    }
    lock.lock();
  }

  void OnWriteDone(bool ok) override { WriteDone(ok); }
  void OnWritesDoneDone(bool ok) override { WriteDone(ok); }

  // The write under way has ended: it settles its frame and starts the next one. After a failed
  // write, the half-close, or once Finish has begun, nothing more is written: what is queued fails.
  void WriteDone(bool ok) {
    std::unique_lock<std::mutex> lock(send_mu_);
    Awaited* const* awaited = std::get_if<Awaited*>(&*writing_);
    if (!ok || (awaited != nullptr && (*awaited)->frame == nullptr)) closed_ = true;
    Settle(*writing_, ok);
    writing_.reset();
    if (closed_) {
      for (Outgoing& outgoing : queue_) Settle(outgoing, false);
      queue_.clear();
    }
    if (queue_.empty()) {
      write_wait_since_ = kIdle;
    } else {
      WriteNext(lock);
    }
    if (!writing_) idle_.notify_all();
  }

  // Uncounts a held frame (which its queue entry frees), or wakes an awaited one's sender.
  void Settle(Outgoing& outgoing, bool sent) {
    if (Held* held = std::get_if<Held>(&outgoing)) {
      held_frames_--;
      held_bytes_ -= held->bytes;
    } else {
      Awaited* awaited = std::get<Awaited*>(outgoing);
      awaited->done = true;
      awaited->sent = sent;
      awaited->ended.notify_one();
    }
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> lock(recv_mu_);
    reading_ = false;
    if (ok) {
      size_t bytes = incoming_.ByteSizeLong();
      read_.push_back(Read{std::move(incoming_), bytes});
      read_bytes_ += bytes;
    } else {
      read_ended_ = true;
    }
    read_changed_.notify_one();
    if (!MayReadAheadLocked()) return;
    reading_ = true;
    // gRPC cannot end the call while this reaction runs, and may run the next one at once.
    lock.unlock();
    StartRead(&incoming_);
  }

  bool MayReadAheadLocked() const {
    return !read_ended_ && read_.size() < kReadAheadFrames && read_bytes_ < kReadAheadBytes;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard<std::mutex> lock(end_->mu);
    end_->headers = ok;
    end_->changed.notify_all();
  }

  void OnDone(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(end_->mu);
    end_->status = status;
    end_->done = true;
    end_->changed.notify_all();
  }

  // Lets gRPC end the call (once nothing of ours starts an operation any more) and gives its status
  // once it has.
  grpc::Status EndCall() {
    bool release;
    {
      std::lock_guard<std::mutex> lock(end_->mu);
      release = !end_->released;
      end_->released = true;
    }
    if (release) RemoveHold();
    std::unique_lock<std::mutex> lock(end_->mu);
    end_->changed.wait(lock, [&] { return end_->done; });
    return end_->status;
  }

  // ---- stalls ----

  static constexpr Clock::rep kIdle = 0;  // no wait on the gateway under way
  static Clock::rep Now() { return Clock::now().time_since_epoch().count(); }
  static Clock::time_point At(Clock::rep since) { return Clock::time_point(Clock::duration(since)); }

  // Until the stream has finished or gone: looks at the waits on the gateway every quarter of the
  // stall time, and at the moment the wait for the headers runs out, so that the robots of a fleet
  // leave a gateway that sends none at the moments drawn for them, not at their next look.
  static void Watch(const std::weak_ptr<ChannelTunnelStream>& weak, const std::shared_ptr<EndState>& end) {
    while (true) {
      std::optional<Clock::time_point> next;
      {
        // Taken outside the end lock: the last owner may let go of the stream here, and its
        // destructor takes that lock.
        std::shared_ptr<ChannelTunnelStream> stream = weak.lock();
        if (stream != nullptr) next = stream->CancelIfStalled();
      }
      if (!next) return;
      std::unique_lock<std::mutex> lock(end->mu);
      if (end->changed.wait_until(lock, *next, [&] { return end->stopped; })) return;
    }
  }

  // Cancels the call, and gives none, when the headers have waited the time drawn for them or a
  // write the stall time; else gives when to look again.
  std::optional<Clock::time_point> CancelIfStalled() {
    const Clock::time_point now = Clock::now();
    const Clock::rep headers_since = headers_wait_since_;
    const Clock::rep write_since = write_wait_since_;
    std::optional<Status> stall;
    if (headers_since != kIdle && now - At(headers_since) >= headers_wait_) {
      // The figure the wait was drawn around, so that the stall is told alike pass after pass.
      stall = Status(Code::kUnavailable, fmt::format("the tunnel gateway sent no response headers within about {}",
                                                     Seconds(stall_timeout_)));
    } else if (write_since != kIdle && now - At(write_since) >= stall_timeout_) {
      stall = Status(Code::kUnavailable,
                     fmt::format("the tunnel gateway took no frame for {}", Seconds(stall_timeout_)));
    } else {
      Clock::time_point next = now + std::max<Clock::duration>(stall_timeout_ / 4, std::chrono::milliseconds(1));
      if (headers_since != kIdle) next = std::min(next, At(headers_since) + headers_wait_);
      return next;
    }
    {
      std::lock_guard<std::mutex> lock(end_->mu);
      end_->stall = std::move(stall);
    }
    Cancel();
    return std::nullopt;
  }

  void StopWatching() {
    std::lock_guard<std::mutex> lock(end_->mu);
    end_->stopped = true;
    end_->changed.notify_all();
  }

  rpc::ClientCall call_;
  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;  // keeps the channel alive
  bool started_ = false;  // Open has started the call

  std::mutex send_mu_;
  std::condition_variable idle_;     // no write is under way
  std::deque<Outgoing> queue_;       // frames waiting to be written, in order
  std::optional<Outgoing> writing_;  // the frame being written
  size_t held_frames_ = 0;           // held frames queued or being written
  size_t held_bytes_ = 0;            // and their bytes
  bool closed_ = false;              // no more sends

  std::mutex recv_mu_;
  std::condition_variable read_changed_;
  struct Read {
    ClientToServer frame;
    size_t bytes;  // its size on the wire, counted in read_bytes_
  };
  ClientToServer incoming_;          // the frame being read
  std::deque<Read> read_;            // frames read and not yet taken
  size_t read_bytes_ = 0;            // and their bytes
  bool reading_ = false;             // a read is under way
  bool read_ended_ = false;          // no more reads: one has failed, or the call is finishing

  const std::shared_ptr<EndState> end_ = std::make_shared<EndState>();

  // When the wait on the gateway under way began or last made progress (steady clock); kIdle
  // when there is none.
  std::atomic<Clock::rep> headers_wait_since_{kIdle};
  std::atomic<Clock::rep> write_wait_since_{kIdle};
  const std::chrono::milliseconds stall_timeout_;
  const std::chrono::milliseconds headers_wait_;  // drawn for this stream
};

}  // namespace

std::chrono::milliseconds HeadersWait(std::chrono::milliseconds stall_timeout) {
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> part(1 - kHeadersWaitJitter, 1 + kHeadersWaitJitter);
  return std::chrono::milliseconds(std::llround(static_cast<double>(stall_timeout.count()) * part(random)));
}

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
