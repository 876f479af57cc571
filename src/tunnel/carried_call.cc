#include "tunnel/carried_call.h"

#include <thread>

#include <fmt/format.h>

#include "rpc/codec.h"
#include "support/log.h"
#include "tunnel/tunnel.h"

namespace tunnel {

namespace log = support::log;
using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Code;

rpc::Metadata FromWire(const revtunnel::v1::Metadata& md) {
  rpc::Metadata out;
  for (const auto& [key, values] : md.md()) {
    out[key].assign(values.val().begin(), values.val().end());
  }
  return out;
}

revtunnel::v1::Metadata ToWire(const rpc::Metadata& md) {
  revtunnel::v1::Metadata out;
  for (const auto& [key, values] : md) {
    auto* target = (*out.mutable_md())[key].mutable_val();
    target->Add(values.begin(), values.end());
  }
  return out;
}

void FramesOut::AddSender() {
  std::lock_guard<std::mutex> lock(mu_);
  senders_++;
  done_ = false;
}

void FramesOut::Sent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--senders_ > 0) return;
  done_ = true;
  changed_.notify_all();
}

void FramesOut::Wait() const {
  if (done_) return;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return done_.load(); });
}

bool FramesOut::Wait(const std::shared_ptr<rpc::Context>& context) const {
  if (done_) return true;
  rpc::AfterDoneScope wake(context, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return done_ || context->Done(); });
  return done_;
}

CarriedCall::CarriedCall(Setup setup)
    : context_(std::move(setup.context)),
      tunnel_(std::move(setup.tunnel)),
      stream_id_(setup.stream_id),
      client_streams_(setup.client_streams),
      server_streams_(setup.server_streams),
      previous_(std::move(setup.previous)),
      frames_out_(std::move(setup.frames_out)),
      open_calls_(std::move(setup.open_calls)),
      task_(std::move(setup.task)),
      call_context_(context_, std::move(setup.method), std::move(setup.request_headers), "", *this) {
  auto send = [this](std::string_view chunk, uint32_t total, bool first, bool more_follows) {
    return SendChunk(chunk, total, first, more_follows);
  };
  if (setup.windowed) {
    sender_ = NewWindowedSender(context_, send, setup.initial_send_window);
    receiver_ = NewWindowedReceiver([this](uint32_t n, bool next_follows) {
      GrantWindow(n, next_follows);
    });
  } else {
    sender_ = NewUnwindowedSender(send);
    receiver_ = NewUnwindowedReceiver();
  }
  if (open_calls_) ++*open_calls_;
}

CarriedCall::~CarriedCall() {
  if (open_calls_) --*open_calls_;
}

void CarriedCall::AcceptClientFrame(ClientToServer frame) {
  switch (frame.frame_case()) {
    case ClientToServer::kHalfClose:
      HalfClose(rpc::EndOfStream());
      return;
    case ClientToServer::kCancel:
      FinishStream(rpc::ContextCanceled(), /*may_wait_for_writes=*/false);
      return;
    case ClientToServer::kWindowUpdate:
      sender_->UpdateWindow(frame.window_update());
      return;
    case ClientToServer::FRAME_NOT_SET:
      FinishStream(Status::Error("protocol error: unrecognized frame type"),
                   /*may_wait_for_writes=*/false);
      return;
    default:
      if (Status accepted = receiver_->Accept(std::move(frame)); !accepted.ok()) {
        FinishStream(accepted, /*may_wait_for_writes=*/false);
      }
      return;
  }
}

void CarriedCall::Serve(const rpc::ServiceTable::Route& route) {
  // Wakes a reader waiting for a frame once the call's context ends.
  uint64_t watcher = context_->AfterDone([this] { receiver_->Cancel(); });
  Status result;
  try {
    if (route.unary != nullptr) {
      auto response = route.unary->handler(*route.implementation, call_context_,
                                           [this](google::protobuf::Message* request) {
                                             return RecvMsg(request);
                                           });
      result = response.ok() ? SendMsg(**response) : response.status();
    } else {
      result = route.stream->handler(*route.implementation, *this);
    }
  } catch (const std::exception& e) {
    log::Errorf("handler of {} failed: {}", call_context_.method(), e.what());
    result = Status(Code::kInternal, "panic");
  } catch (...) {
    result = Status(Code::kInternal, "panic");
  }
  FinishStream(result, /*may_wait_for_writes=*/true);
  context_->StopAfterDone(watcher);
}

Status CarriedCall::RecvMsg(google::protobuf::Message* message) {
  Read read = ReadMessage();
  if (!read.error.ok()) {
    // Another thread of the handler may be inside a send that the tunnel does not take.
    if (!read.reading_side_only) FinishStream(read.error, /*may_wait_for_writes=*/false);
    return read.error;
  }
  return rpc::DecodeMessage(read.message, message);
}

CarriedCall::Read CarriedCall::ReadMessage() {
  std::lock_guard<std::mutex> lock(read_mu_);
  Read first = ReadMessageLocked();
  if (!first.error.ok() || client_streams_) return first;
  // A method that takes one request: the request direction must end right after it.
  Read next = ReadMessageLocked();
  if (next.error.ok()) {
    Read fault{{}, false,
               Status(Code::kInvalidArgument,
                      fmt::format("Already received request for non-client-stream method {}",
                                  call_context_.method()))};
    read_error_ = fault;
    return fault;
  }
  if (rpc::IsEndOfStream(next.error) && next.reading_side_only) return first;
  return next;
}

CarriedCall::Read CarriedCall::ReadMessageLocked() {
  if (read_error_) return *read_error_;
  auto fail = [&](Status error, bool reading_side_only) {
    read_error_ = Read{{}, reading_side_only, std::move(error)};
    return *read_error_;
  };
  std::string message;
  std::optional<uint32_t> expected;  // the size of the message under way
  while (true) {
    if (context_->Done()) return fail(context_->Err(), true);
    uint64_t still_missing = expected ? *expected - message.size() : 0;
    std::optional<ClientToServer> frame = receiver_->Dequeue(still_missing);
    if (!frame) {
      std::lock_guard<std::mutex> lock(half_close_mu_);
      return fail(half_closed_ ? half_close_error_ : context_->Err(), true);
    }
    if (frame->has_request_message()) {
      if (expected) {
        return fail(Status(Code::kInvalidArgument,
                           fmt::format("received request message envelope before previous message "
                                       "finished ({}/{})",
                                       message.size(), *expected)),
                    false);
      }
      expected = frame->request_message().size();
      // The first chunk is taken over, not copied; later chunks are appended as they come, so
      // nothing is allocated on the strength of the announced size alone.
      message = std::move(*frame->mutable_request_message()->mutable_data());
    } else if (frame->has_more_request_data()) {
      if (!expected) {
        return fail(Status(Code::kInvalidArgument, "never received envelope for request message"), false);
      }
      const std::string& more = frame->more_request_data();
      if (more.size() > *expected - message.size()) {
        return fail(Status(Code::kInvalidArgument,
                           "received more data than indicated by request message envelope"),
                    false);
      }
      message += more;
    } else {
      continue;
    }
    if (message.size() > *expected) {
      return fail(Status(Code::kInvalidArgument,
                         "received more data than indicated by request message envelope"),
                  false);
    }
    if (message.size() == *expected) return Read{std::move(message), true, Status()};
  }
}

Status CarriedCall::FinishedError() const {
  return context_->Done() ? context_->Err() : Status::Error("already finished");
}

Status CarriedCall::SendMsg(const google::protobuf::Message& message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_ || finished_) return FinishedError();
  if (!sent_headers_) {
    if (Status sent = SendHeadersLocked(); !sent.ok()) return sent;
  }
  if (!server_streams_ && num_sent_ == 1) {
    return Status(Code::kInternal, fmt::format("Already sent response for non-server-stream method {}",
                                               call_context_.method()));
  }
  num_sent_++;
  support::Result<std::string> bytes = rpc::EncodeMessage(message);
  if (!bytes.ok()) return bytes.status();
  return sender_->Send(*bytes);
}

Status CarriedCall::SendChunk(std::string_view chunk, uint32_t total, bool first, bool more_follows) {
  // A call ended while its message was under way (a cancel, a fault) sends no more of it.
  if (finished_) return FinishedError();
  ServerToClient frame;
  frame.set_stream_id(stream_id_);
  if (first) {
    frame.mutable_response_message()->set_size(total);
    frame.mutable_response_message()->set_data(chunk.data(), chunk.size());
  } else {
    frame.set_more_response_data(chunk.data(), chunk.size());
  }
  // The next chunk follows at once: both may leave in one write.
  return SendFrame(frame, more_follows ? Flush::kWithNext : Flush::kNow);
}

Status CarriedCall::SendFrame(const ServerToClient& frame, Flush flush) {
  if (previous_ && !previous_->Wait(context_)) return FinishedError();
  std::shared_ptr<Tunnel> tunnel = tunnel_.lock();
  return tunnel ? tunnel->Send(frame, flush) : rpc::EndOfStream();
}

void CarriedCall::GrantWindow(uint32_t n, bool next_follows) {
  if (half_closed_) return;
  if (previous_ && !previous_->Wait(context_)) return;  // the call has ended: no more to grant
  std::shared_ptr<Tunnel> tunnel = tunnel_.lock();
  if (!tunnel) return;
  ServerToClient frame;
  frame.set_stream_id(stream_id_);
  frame.set_window_update(n);
  // Every consumed frame gets its own update. When the reader goes straight on to a frame with
  // payload already queued (this one did not complete the message), that frame's update follows at
  // once, and the two may leave in one write; the last update of such a run goes out at once. A run
  // cut short (the gateway half-closed, the call ended) leaves its held update for the tunnel's
  // next write: the gateway can send no more on this call by then.
  std::lock_guard<std::mutex> lock(grant_mu_);
  if (grants_ended_) return;
  tunnel->Post(std::move(frame), next_follows ? Flush::kWithNext : Flush::kNow);
}

Status CarriedCall::GatherHeaders(const rpc::Metadata& headers, bool send_now) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (sent_headers_) return Status::Error("already sent headers");
  rpc::Join(headers_, headers);
  return send_now ? SendHeadersLocked() : Status();
}

Status CarriedCall::SendHeadersLocked() {
  // A call that ends before its turn on the id keeps its headers for its closing frames.
  if (previous_ && !previous_->Wait(context_)) return FinishedError();
  return SendFrame(TakeHeadersLocked());
}

ServerToClient CarriedCall::TakeHeadersLocked() {
  ServerToClient frame;
  frame.set_stream_id(stream_id_);
  *frame.mutable_response_headers() = ToWire(headers_);
  sent_headers_ = true;
  headers_.clear();
  return frame;
}

Status CarriedCall::SetTrailer(const rpc::Metadata& trailers) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_ || finished_) return Status::Error("already finished");
  rpc::Join(trailers_, trailers);
  return Status();
}

void CarriedCall::HalfClose(const Status& why) {
  {
    std::lock_guard<std::mutex> lock(half_close_mu_);
    if (half_closed_) return;
    half_close_error_ = why.ok() ? rpc::EndOfStream() : why;
    half_closed_ = true;
  }
  receiver_->Close();
}

void CarriedCall::FinishStream(const Status& reason, bool may_wait_for_writes) {
  // The first cause wins: a handler that returns because a fault just ended its context must not
  // replace the fault's status with the context's error.
  Status result;
  bool first;
  {
    std::lock_guard<std::mutex> lock(finish_mu_);
    first = !finish_reason_;
    if (first) finish_reason_ = reason;
    result = *finish_reason_;
  }
  finished_ = true;
  context_->Cancel();
  HalfClose(result);
  if (!first) return;  // the first cause has sent the closing frames, or handed them over
  std::shared_ptr<Tunnel> tunnel = tunnel_.lock();
  if (!tunnel) {
    SendClosingFrames();  // nothing left to send them on; this only releases a later call
    return;
  }
  // The write lock may be held by a handler that waits for the tunnel to take its message, and
  // neither the reading thread (a cancel, a frame fault) nor a read of the handler's own may wait
  // with it: the closing frames are then left to the tunnel's sending thread.
  tunnel->EndStream(shared_from_this(), may_wait_for_writes);
}

void CarriedCall::SendClosingFrames() {
  Status result;
  {
    std::lock_guard<std::mutex> lock(finish_mu_);
    result = *finish_reason_;
  }
  std::vector<ServerToClient> frames;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (!sent_headers_) frames.push_back(TakeHeadersLocked());
    ServerToClient close;
    close.set_stream_id(stream_id_);
    auto* close_stream = close.mutable_close_stream();
    *close_stream->mutable_response_trailers() = ToWire(trailers_);
    if (!result.ok()) {
      close_stream->mutable_status()->set_code(static_cast<int32_t>(result.code()));
      close_stream->mutable_status()->set_message(result.message());
    }
    frames.push_back(std::move(close));
    closed_ = true;
    trailers_.clear();
  }
  // The call has ended, but its close_stream still waits for its turn on the id.
  if (previous_) previous_->Wait();
  {
    // No window update may follow the close_stream: by then the id may be a new call's.
    std::lock_guard<std::mutex> lock(grant_mu_);
    grants_ended_ = true;
    for (const ServerToClient& frame : frames) SendFrame(frame);
  }
  frames_out_->Sent();
  if (std::shared_ptr<Tunnel> tunnel = tunnel_.lock()) {
    tunnel->ForgetFramesOut(stream_id_, frames_out_);
  }
}

}  // namespace tunnel
