#include "tunnel/tunnel.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "support/call_costs.h"
#include "support/threads.h"

namespace tunnel {

using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Code;

std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const rpc::Metadata& headers) {
  auto found = headers.find("grpc-timeout");
  if (found == headers.end() || found->second.empty()) return std::nullopt;
  const std::string& value = found->second.back();
  if (value.size() < 2) return std::nullopt;
  std::string_view digits(value.data(), value.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  int64_t unit;
  switch (value.back()) {
    case 'H': unit = 3600000000000; break;
    case 'M': unit = 60000000000; break;
    case 'S': unit = 1000000000; break;
    case 'm': unit = 1000000; break;
    case 'u': unit = 1000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  int64_t nanos;
  if (__builtin_mul_overflow(number, unit, &nanos)) {
    nanos = number < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(nanos);
}

// The frames that the reading thread makes, and the closing frames of calls it finishes, go out
// from here: one thread per tunnel sends them in the order they were handed over, so that the
// reading never waits for a gateway that is slow to read, nor for a call's write lock.
class Tunnel::SendingThread : public std::enable_shared_from_this<SendingThread> {
 public:
  // False when the system has no thread to give; the sends are then run by whoever hands them over.
  bool Start() {
    if (support::RunDetached([self = shared_from_this()] { self->Run(); })) return true;
    Close();
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    return false;
  }
  // Queues `send`; once closed, runs it on the caller's thread.
  void Push(std::function<void()> send) {
    if (!TryPush(send)) send();
  }
  // Queues `send`; false (and `send` left to the caller) once closed.
  bool TryPush(std::function<void()>& send) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(send));
    changed_.notify_all();
    return true;
  }
  // Waits while kMaxQueuedSends sends wait in the queue, unless it closes or `context` ends first.
  //
  // Why this wait always ends. Every thread holds mu_ only for a moment, and:
  // - the sending thread, which makes the room, waits for nothing that the reading thread does: it
  //   finishes what calls the reading thread has finished (whose waits for window ended with their
  //   context), and waits only for the gateway to take its writes, which the stream's stall watch
  //   bounds;
  // - whoever ends `context` (the owner of the context the tunnel is served on, cancelling it from
  //   any thread, or ServeLoop on its way out) runs the wake-up below on its own thread, and the
  //   wake-up takes mu_;
  // - the reading thread unregisters the wake-up once it stops waiting, which waits for a wake-up
  //   under way to return, so it must not hold mu_ then: the registration is made before the lock
  //   is taken, and removed after it is released.
  void WaitForRoom(const std::shared_ptr<rpc::Context>& context) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() < kMaxQueuedSends) return;
    }
    rpc::AfterDoneScope wake(context, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      room_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    room_waiting_ = true;
    room_.wait(lock, [&] { return queue_.size() < kMaxQueuedSends || closed_ || context->Done(); });
    room_waiting_ = false;
  }
  // The thread ends once what is queued has gone.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits until the thread has ended, after Close.
  void WaitUntilDone() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      std::function<void()> send = std::move(queue_.front());
      queue_.pop_front();
      if (room_waiting_) room_.notify_all();
      lock.unlock();
      send();
      send = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
    done_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;          // a send was queued, the queue closed, or it ended
  std::deque<std::function<void()>> queue_;  // sends waiting for the thread
  std::condition_variable room_;             // the queue has room, or the waiter's context ended
  bool room_waiting_ = false;                // the reading thread waits for room
  bool closed_ = false;                      // no more sends are queued
  bool done_ = false;                        // the thread has ended (or never started)
};

Tunnel::Tunnel(std::shared_ptr<TunnelStream> stream, std::shared_ptr<const rpc::ServiceTable> services,
               bool client_accepts_settings, Options options, std::function<bool()> is_closing)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      client_accepts_settings_(client_accepts_settings),
      options_(options),
      is_closing_(std::move(is_closing)),
      sending_(std::make_shared<SendingThread>()) {}

Status Tunnel::ServeLoop(const std::shared_ptr<rpc::Context>& parent) {
  context_ = rpc::Context::WithCancel(parent);
  if (!sending_->Start()) {
    Abandon();
    context_->Cancel();
    return Status(Code::kResourceExhausted, "no thread left to send the tunnel's frames");
  }
  if (client_accepts_settings_) {
    ServerToClient settings;
    settings.set_stream_id(-1);
    settings.mutable_settings()->add_supported_protocol_revisions(revtunnel::v1::REVISION_ZERO);
    if (options_.flow_control) {
      settings.mutable_settings()->add_supported_protocol_revisions(revtunnel::v1::REVISION_ONE);
    }
    settings.mutable_settings()->set_initial_window_size(kInitialWindowSize);
    SendInOrder([self = shared_from_this(), settings = std::move(settings)] {
      self->Send(settings);
    });
  }

  Status ended;
  while (true) {
    // What the gateway sends next may queue a frame for the sending thread: there must be room.
    sending_->WaitForRoom(context_);
    ClientToServer frame;
    if (!stream_->Recv(&frame)) {
      ended = stream_->Finish();
      break;
    }
    if (frame.has_new_stream()) {
      if (std::optional<Status> fault = CreateStream(frame.stream_id(), frame.new_stream())) {
        ended = *fault;
        Abandon();
        break;
      }
      continue;
    }
    if (std::shared_ptr<CarriedCall> call = FindStream(frame.stream_id())) {
      call->AcceptClientFrame(std::move(frame));
    }
  }
  // Once the calls' contexts have ended, what is still queued goes (or fails) at once; nothing that
  // the tunnel started is left running when it returns but the calls' handlers.
  context_->Cancel();
  sending_->Close();
  sending_->WaitUntilDone();
  return ended;
}

void Tunnel::Abandon() {
  stream_->Cancel();
  ClientToServer frame;
  while (stream_->Recv(&frame)) {
  }
  stream_->Finish();
}

std::optional<Status> Tunnel::CreateStream(int64_t id, const revtunnel::v1::NewStream& request) {
  if (is_closing_()) {
    Refuse(id, Status(Code::kUnavailable, "server is shutting down"));
    return std::nullopt;
  }
  revtunnel::v1::ProtocolRevision revision = request.protocol_revision();
  if (revision != revtunnel::v1::REVISION_ZERO && revision != revtunnel::v1::REVISION_ONE) {
    Refuse(id, Status(Code::kUnavailable,
                      fmt::format("server does not support protocol revision {}",
                                  static_cast<int>(revision))));
    return std::nullopt;
  }

  std::unique_lock<std::shared_mutex> lock(streams_mu_);
  if (streams_.contains(id)) {
    return Status::Error(fmt::format("cannot create stream ID {}: already exists", id));
  }
  // The call, or its refusal, takes its turn on the id from here on.
  auto frames_out = std::make_shared<FramesOut>();
  std::shared_ptr<const FramesOut> previous = TakeTurnLocked(id, frames_out);
  auto refuse = [&](const Status& why) {
    lock.unlock();
    SendRefusal(id, why, previous, frames_out);
    return std::nullopt;
  };
  std::string_view name = request.method_name();
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string_view service;
  std::string_view method;
  if (!rpc::SplitMethodName(name, &service, &method)) {
    return refuse(Status(Code::kInvalidArgument,
                         fmt::format("{} is not a well-formed method name", name)));
  }
  std::optional<rpc::ServiceTable::Route> route = services_->Find(service, method);
  if (!route) return refuse(Status(Code::kUnimplemented, fmt::format("{} not implemented", name)));
  if (*open_calls_ >= options_.max_open_calls) {
    return refuse(Status(Code::kResourceExhausted,
                         fmt::format("{}: the tunnel serves {} calls at once already", name,
                                     options_.max_open_calls)));
  }
  support::Budget::Share task;
  if (options_.tasks) {
    support::Result<support::Budget::Share> taken = options_.tasks->Take(support::kServedCall.tasks, name);
    if (!taken.ok()) return refuse(taken.status());
    task = std::move(taken).value();
  }

  rpc::Metadata headers;
  if (request.has_request_headers()) headers = FromWire(request.request_headers());
  std::shared_ptr<rpc::Context> call_context;
  std::optional<std::chrono::nanoseconds> timeout = TimeoutFromHeaders(headers);
  // A deadline too far away to represent is no deadline at all.
  if (timeout && *timeout < std::chrono::hours(24 * 365 * 100)) {
    call_context = rpc::Context::WithTimeout(context_, *timeout);
  } else {
    call_context = rpc::Context::WithCancel(context_);
  }

  CarriedCall::Setup setup;
  setup.context = call_context;
  setup.tunnel = shared_from_this();
  setup.stream_id = id;
  setup.method = std::string(name);
  setup.request_headers = std::move(headers);
  setup.client_streams = route->stream != nullptr && route->stream->client_streams;
  setup.server_streams = route->stream != nullptr && route->stream->server_streams;
  setup.windowed = revision == revtunnel::v1::REVISION_ONE;
  setup.initial_send_window = request.initial_window_size();
  setup.previous = previous;
  setup.frames_out = frames_out;
  setup.open_calls = open_calls_;
  setup.task = std::move(task);
  auto call = std::make_shared<CarriedCall>(std::move(setup));
  streams_.emplace(id, call);
  if (!support::RunPooled([call, route = *route] { call->Serve(route); })) {
    streams_.erase(id);
    call_context->Cancel();
    call.reset();  // it no longer counts, nor holds its task, once refused
    return refuse(Status(Code::kResourceExhausted,
                         fmt::format("{}: no thread left to serve it", name)));
  }
  carried_.store(true, std::memory_order_relaxed);
  return std::nullopt;
}

void Tunnel::Refuse(int64_t id, const Status& why) {
  std::shared_ptr<FramesOut> frames_out;
  std::shared_ptr<const FramesOut> previous;
  {
    std::unique_lock<std::shared_mutex> lock(streams_mu_);
    // A server that is closing, or a revision it does not speak, is refused whatever the id. On
    // an id whose call is still open (a gateway at fault) the refusal cannot wait for that call
    // to end: it goes at once, and a later call on the id waits for it as for the open one.
    if (streams_.contains(id)) {
      auto [entry, made] = frames_out_.try_emplace(id, std::make_shared<FramesOut>());
      if (!made) entry->second->AddSender();
      frames_out = entry->second;
    } else {
      frames_out = std::make_shared<FramesOut>();
      previous = TakeTurnLocked(id, frames_out);
    }
  }
  SendRefusal(id, why, std::move(previous), std::move(frames_out));
}

void Tunnel::SendRefusal(int64_t id, const Status& why, std::shared_ptr<const FramesOut> previous,
                         std::shared_ptr<FramesOut> frames_out) {
  ServerToClient refusal;
  refusal.set_stream_id(id);
  refusal.mutable_close_stream()->mutable_status()->set_code(static_cast<int32_t>(why.code()));
  refusal.mutable_close_stream()->mutable_status()->set_message(why.message());
  SendInOrder([this, self = shared_from_this(), id, refusal = std::move(refusal),
               previous = std::move(previous), frames_out = std::move(frames_out)] {
    if (previous) previous->Wait();
    Send(refusal);
    frames_out->Sent();
    ForgetFramesOut(id, frames_out);
  });
}

std::shared_ptr<const FramesOut> Tunnel::TakeTurnLocked(int64_t id,
                                                        const std::shared_ptr<FramesOut>& mine) {
  auto [entry, inserted] = frames_out_.try_emplace(id, mine);
  if (inserted) return nullptr;
  return std::exchange(entry->second, mine);
}

void Tunnel::ForgetFramesOut(int64_t id, const std::shared_ptr<FramesOut>& out) {
  std::unique_lock<std::shared_mutex> lock(streams_mu_);
  auto found = frames_out_.find(id);
  if (found != frames_out_.end() && found->second == out && out->Done()) frames_out_.erase(found);
}

std::shared_ptr<CarriedCall> Tunnel::FindStream(int64_t id) {
  std::shared_lock<std::shared_mutex> lock(streams_mu_);
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

// The one place where a call lets go of its id. The table entry goes before the call's
// close_stream can leave: either the closing frames are handed to the sending thread under the
// same lock that the reading thread takes to open a call, so that it sees both or neither, or the
// caller sends them itself once the entry has gone. A call opened on the id after that queues its
// frames behind the old call's, and waits for them (FramesOut) before its first.
void Tunnel::EndStream(const std::shared_ptr<CarriedCall>& call, bool may_wait_for_writes) {
  std::function<void()> send_closing = [call] { call->SendClosingFrames(); };
  {
    std::unique_lock<std::shared_mutex> lock(streams_mu_);
    auto found = streams_.find(call->stream_id());
    if (found != streams_.end() && found->second == call) streams_.erase(found);
    // Once the sending thread has closed the tunnel has been served to its end: no reading thread
    // is left to open the id again, and the frames go from here, outside the lock.
    if (!may_wait_for_writes && sending_->TryPush(send_closing)) return;
  }
  send_closing();
}

void Tunnel::SendInOrder(std::function<void()> send) { sending_->Push(std::move(send)); }

}  // namespace tunnel
