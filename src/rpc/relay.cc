#include "rpc/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/log.h"
#include "support/threads.h"

namespace rpc {

namespace {

// The events one wait takes; more wait for the next.
constexpr int kEventsAtOnce = 64;
// How often connections held at their share are looked at again, besides when a call is done: a
// share grows as other connections' calls end.
constexpr std::chrono::milliseconds kHeldLookAgain{100};
// The epoll tag of the wake-up eventfd; a connection's sides are tagged by its id (from 1) times 2,
// plus 1 for the relayed side.
constexpr uint64_t kWakeTag = 0;

// HTTP/2's frame types and flags.
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPushPromise = 0x5, kPing = 0x6, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;

// The client of a connection as a reader of the log knows it: "127.0.0.1:40312", "[::1]:40312".
std::string ClientOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "a client gone";
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4.sin_port));
  }
  if (address.ss_family != AF_INET6) return "a local client";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
}

}  // namespace

CallRoom RoomForCall(int64_t handlers, int64_t open, int64_t open_everywhere, int64_t others_busy) {
  if (handlers <= 0) return CallRoom::kOpens;
  if (open >= std::max<int64_t>(1, handlers / (others_busy + 2))) return CallRoom::kAtShare;
  if (open > 0 && open_everywhere + 1 >= handlers) return CallRoom::kLastHandler;
  return CallRoom::kOpens;
}

StreamCounter::Frame StreamCounter::Frame::Read(const std::array<uint8_t, kFrameHeader>& header) {
  return Frame{
      .length = (uint32_t{header[0]} << 16) | (uint32_t{header[1]} << 8) | uint32_t{header[2]},
      .type = header[3],
      .flags = header[4],
      .stream = ((uint32_t{header[5]} & 0x7f) << 24) | (uint32_t{header[6]} << 16) | (uint32_t{header[7]} << 8) |
                uint32_t{header[8]},
  };
}

bool StreamCounter::Frame::Empty() const {
  if (type == kData) return length == 0 && (flags & kEndStream) == 0;
  return (type == kHeaders || type == kContinuation) && length == 0 && (flags & kEndHeaders) == 0;
}

StreamCounter::Step StreamCounter::Judge(const Frame& frame, Fault& fault) const {
  auto breaks = [&](Fault why) {
    fault = why;
    return Step::kBreaks;
  };
  const bool one_empty_too_many = frame.Empty() && empty_in_a_row_ >= kEmptyFramesInARow;
  if (block_stream_ != 0) {
    if (frame.type != kContinuation || frame.stream != block_stream_) return breaks(Fault::kBlockBroken);
    if (block_bytes_ + kFrameHeader + frame.length > kHeaderBlockBytes) return breaks(Fault::kBlockTooLarge);
    if (one_empty_too_many) return breaks(Fault::kEmptyFrames);
    return Step::kPasses;
  }
  switch (frame.type) {
    case kContinuation:
      return breaks(Fault::kContinuesNothing);
    case kPushPromise:
      return breaks(Fault::kPushPromise);
    case kHeaders:
      if (frame.stream == 0 || frame.stream % 2 == 0) return breaks(Fault::kStreamOfServer);
      if (kFrameHeader + frame.length > kHeaderBlockBytes) return breaks(Fault::kBlockTooLarge);
      if (one_empty_too_many) return breaks(Fault::kEmptyFrames);
      return frame.stream > last_opened_ ? Step::kOpens : Step::kPasses;
    case kData:
      if (one_empty_too_many) return breaks(Fault::kEmptyFrames);
      // A frame that ends its stream leaves nothing in assembly.
      if (const Message* message = MessageOf(frame.stream); message != nullptr && (frame.flags & kEndStream) == 0 &&
          message->frames + 1 > kMessageFramesFree + static_cast<int64_t>(message->bytes / kMessageBytesPerFrame)) {
        return breaks(Fault::kMessageFrames);
      }
      return Step::kPasses;
    case kPing:
      if ((frame.flags & kAck) == 0 && pings_owed_ >= kPingsUnanswered) return breaks(Fault::kPings);
      return Step::kPasses;
    case kSettings:
      if ((frame.flags & kAck) == 0 && settings_owed_ >= kSettingsUnanswered) return breaks(Fault::kSettings);
      return Step::kPasses;
    case kRstStream:
      if (resets_ >= kResets.For(opened_, data_sent_)) return breaks(Fault::kResets);
      return Step::kPasses;
    case kPriority:
      if (priorities_ >= kPriorities.For(opened_, data_sent_)) return breaks(Fault::kPriorities);
      return Step::kPasses;
    case kWindowUpdate:
      if (window_updates_ >= kWindowUpdates.For(opened_, data_sent_)) return breaks(Fault::kWindowUpdates);
      return Step::kPasses;
    default:
      return Step::kPasses;
  }
}

void StreamCounter::Take(const Frame& frame, Step step) {
  if (frame.type == kData || frame.type == kHeaders || frame.type == kContinuation) {
    empty_in_a_row_ = frame.Empty() ? empty_in_a_row_ + 1 : 0;
  }
  data_of_ = 0;
  const bool ends_stream = (frame.flags & kEndStream) != 0;
  switch (frame.type) {
    case kHeaders:
    case kContinuation:
      if (frame.type == kHeaders) block_bytes_ = 0;
      block_bytes_ += kFrameHeader + frame.length;
      block_stream_ = (frame.flags & kEndHeaders) != 0 ? 0 : frame.stream;
      if (step == Step::kOpens) {
        last_opened_ = frame.stream;
        opened_++;
        if (!ends_stream) messages_.push_back(Message{.stream = frame.stream});
      } else if (frame.type == kHeaders && ends_stream) {
        Drop(frame.stream);  // trailers
      }
      break;
    case kData: {
      Message* message = MessageOf(frame.stream);
      if (message == nullptr) break;
      if (ends_stream) {
        messages_.erase(messages_.begin() + (message - messages_.data()));
        break;
      }
      message->frames++;
      data_of_ = frame.stream;
      pad_length_due_ = (frame.flags & kPadded) != 0 && frame.length > 0;
      data_left_ = (frame.flags & kPadded) != 0 ? 0 : frame.length;
      break;
    }
    case kPing:
      if ((frame.flags & kAck) == 0) pings_owed_++;
      break;
    case kSettings:
      if ((frame.flags & kAck) == 0) settings_owed_++;
      break;
    case kRstStream:
      resets_++;
      Drop(frame.stream);
      break;
    case kPriority:
      priorities_++;
      break;
    case kWindowUpdate:
      window_updates_++;
      break;
    default:
      break;
  }
}

StreamCounter::Message* StreamCounter::MessageOf(uint32_t stream) {
  return const_cast<Message*>(std::as_const(*this).MessageOf(stream));
}

const StreamCounter::Message* StreamCounter::MessageOf(uint32_t stream) const {
  auto it = std::lower_bound(messages_.begin(), messages_.end(), stream,
                             [](const Message& message, uint32_t of) { return message.stream < of; });
  return it != messages_.end() && it->stream == stream ? &*it : nullptr;
}

void StreamCounter::Drop(uint32_t stream) {
  if (const Message* message = MessageOf(stream); message != nullptr) {
    messages_.erase(messages_.begin() + (message - messages_.data()));
  }
}

void StreamCounter::ReadData(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  if (pad_length_due_ && size > 0) {
    // The padding, and this byte, are no data; padding past the payload leaves none.
    const size_t padding = bytes[0];
    data_left_ = payload_left_ - 1 > padding ? payload_left_ - 1 - padding : 0;
    pad_length_due_ = false;
    at = 1;
  }
  const size_t data_end = at + std::min(data_left_, size - at);
  data_left_ -= data_end - at;
  // gRPC's trailers or a RST_STREAM from it may have ended the stream meanwhile.
  Message* message = MessageOf(data_of_);
  if (message == nullptr) return;
  while (at < data_end) {
    if (message->bytes < kGrpcPrefix) {
      if (message->bytes > 0) message->length = (message->length << 8) | bytes[at];
      message->bytes++;
      at++;
    } else {
      const size_t taken = std::min<uint64_t>(data_end - at, kGrpcPrefix + message->length - message->bytes);
      message->bytes += taken;
      at += taken;
    }
    if (message->Whole()) {
      // The next message begins in this frame if any of its data is left.
      *message = Message{.stream = message->stream, .frames = at < data_end || data_left_ > 0 ? 1 : 0};
    }
  }
}

void StreamCounter::Answered(const uint8_t* bytes, size_t size) {
  for (size_t at = 0; at < size;) {
    if (answer_payload_left_ > 0) {
      const size_t taken = std::min(answer_payload_left_, size - at);
      answer_payload_left_ -= taken;
      at += taken;
      continue;
    }
    const size_t taken = std::min(kFrameHeader - answer_header_have_, size - at);
    std::copy(bytes + at, bytes + at + taken, answer_header_.begin() + answer_header_have_);
    answer_header_have_ += taken;
    at += taken;
    if (answer_header_have_ < kFrameHeader) continue;
    answer_header_have_ = 0;
    const Frame frame = Frame::Read(answer_header_);
    answer_payload_left_ = frame.length;
    // An ACK answers one of the client's frames still unanswered; one with none, nothing.
    const bool ack = (frame.flags & kAck) != 0;
    if (frame.type == kPing && ack && pings_owed_ > 0) pings_owed_--;
    if (frame.type == kSettings && ack && settings_owed_ > 0) settings_owed_--;
    if (frame.type == kData) data_sent_++;
    // gRPC's trailers, or its reset, end the stream: it keeps nothing more of it.
    if (frame.type == kRstStream || ((frame.type == kHeaders || frame.type == kData) && (frame.flags & kEndStream) != 0)) {
      Drop(frame.stream);
    }
  }
}

std::string StreamCounter::Describe(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "no fault";
    case Fault::kStreamOfServer:
      return "a HEADERS frame on stream 0 or an even stream, which a client may not open";
    case Fault::kPushPromise:
      return "a PUSH_PROMISE frame, which a client may not send";
    case Fault::kContinuesNothing:
      return "a CONTINUATION frame that continues no header block";
    case Fault::kBlockBroken:
      return "a frame other than its CONTINUATION inside a header block";
    case Fault::kBlockTooLarge:
      return fmt::format("a header block past {} bytes", kHeaderBlockBytes);
    case Fault::kPings:
      return fmt::format("more than {} PINGs unanswered", kPingsUnanswered);
    case Fault::kSettings:
      return fmt::format("more than {} SETTINGS frames unanswered", kSettingsUnanswered);
    case Fault::kResets:
      return "more RST_STREAM frames than its calls warrant";
    case Fault::kPriorities:
      return "more PRIORITY frames than its calls warrant";
    case Fault::kWindowUpdates:
      return "more WINDOW_UPDATE frames than its calls and the data sent to it warrant";
    case Fault::kEmptyFrames:
      return fmt::format("more than {} empty frames in a row", kEmptyFramesInARow);
    case Fault::kMessageFrames:
      return fmt::format("a message in more DATA frames than {} and one for each {} bytes of it", kMessageFramesFree,
                         kMessageBytesPerFrame);
  }
  return "an unknown fault";
}

support::Result<std::unique_ptr<Relay>> Relay::Start(int64_t handlers,
                                                     std::function<void(const CallGate&)> held_too_long) {
  std::unique_ptr<Relay> relay(new Relay(handlers, std::move(held_too_long)));
  relay->epoll_ = support::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  auto wake = std::make_shared<support::UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!relay->epoll_.valid() || !wake->valid()) {
    int err = errno;
    return Status(support::SystemErrorCode(err), std::string("the relay's descriptors: ") + std::strerror(err));
  }
  relay->wake_ = wake;
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.u64 = kWakeTag;
  if (epoll_ctl(relay->epoll_.get(), EPOLL_CTL_ADD, wake->get(), &watched) != 0) {
    int err = errno;
    return Status(support::SystemErrorCode(err), std::string("the relay's wake-up: ") + std::strerror(err));
  }
  Relay* running = relay.get();
  relay->thread_ = support::TryStartThread([running] { running->Run(); });
  if (!relay->thread_) return support::NoThreadFor("the relay of the host's connections");
  return relay;
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  eventfd_write(wake_->get(), 1);
  thread_->join();
  thread_.reset();
  pipes_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  added_.clear();
}

void Relay::Add(support::UniqueFd client, support::UniqueFd relayed, std::shared_ptr<CallGate> gate) {
  auto pipe = std::make_unique<Pipe>();
  pipe->client.fd = std::move(client);
  pipe->relayed.fd = std::move(relayed);
  pipe->up = std::make_unique<Buffer>();
  pipe->down = std::make_unique<Buffer>();
  pipe->gate = std::move(gate);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // closed as it goes
    pipe->id = next_id_++;
    added_.push_back(std::move(pipe));
  }
  eventfd_write(wake_->get(), 1);
}

void Relay::TakeAdded() {
  std::vector<std::unique_ptr<Pipe>> added;
  {
    std::lock_guard<std::mutex> lock(mu_);
    added.swap(added_);
  }
  for (std::unique_ptr<Pipe>& pipe : added) {
    // Edge-triggered: told once each time a side becomes readable (and writable, once asked),
    // including at once for what is ready already.
    bool watched = true;
    for (int relayed = 0; relayed < 2 && watched; ++relayed) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      event.data.u64 = pipe->id * 2 + relayed;
      watched = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, (relayed ? pipe->relayed : pipe->client).fd.get(),
                          &event) == 0;
    }
    if (!watched) continue;  // closed as it goes, which gRPC sees as its client gone
    const uint64_t id = pipe->id;
    pipes_.emplace(id, std::move(pipe));
  }
}

void Relay::Run() {
  std::array<epoll_event, kEventsAtOnce> events;
  std::vector<Pipe*> touched;
  while (true) {
    std::optional<Clock::time_point> next_look;
    for (const auto& [id, pipe] : pipes_) {
      if (!pipe->held()) continue;
      Clock::time_point due = Clock::now() + kHeldLookAgain;
      if (pipe->held_since) due = std::min(*pipe->held_since + kHeldLongest, due);
      next_look = next_look ? std::min(*next_look, due) : due;
    }
    int timeout_ms = -1;
    if (next_look) {
      timeout_ms = static_cast<int>(std::max<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*next_look - Clock::now()).count(), 0));
    }
    const int n = epoll_wait(epoll_.get(), events.data(), kEventsAtOnce, timeout_ms);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kHeldLookAgain);  // not expected of epoll
    const Clock::time_point now = Clock::now();
    bool woken = false;
    touched.clear();
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[i];
      if (event.data.u64 == kWakeTag) {
        eventfd_t count;
        eventfd_read(wake_->get(), &count);
        woken = true;
        continue;
      }
      auto found = pipes_.find(event.data.u64 / 2);
      if (found == pipes_.end()) continue;
      Pipe& pipe = *found->second;
      Side& side = event.data.u64 % 2 == 1 ? pipe.relayed : pipe.client;
      if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) side.readable = true;
      if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) side.hung_up = true;
      if ((event.events & (EPOLLOUT | EPOLLERR)) != 0) side.writable = true;
      touched.push_back(&pipe);
    }
    if (woken) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      TakeAdded();
      // The connection table closes a connection by asking through its gate, which wakes the relay.
      for (auto& [id, pipe] : pipes_) {
        if (pipe->gate->close_asked()) pipe->dead = true;
      }
    }
    for (Pipe* pipe : touched) Pump(*pipe, now);
    // Held connections: a call done, or shares grown, may let them go on; one held too long at its
    // share goes.
    for (auto& [id, pipe] : pipes_) {
      if (!pipe->held() || pipe->dead) continue;
      Pump(*pipe, now);
      if (pipe->held_since && now - *pipe->held_since >= kHeldLongest) {
        held_too_long_(*pipe->gate);
        pipe->dead = true;
      }
    }
    std::erase_if(pipes_, [](const auto& each) { return each.second->dead; });
  }
}

Relay::Load Relay::LoadFor(const Pipe& asking) const {
  Load load;
  for (const auto& [id, pipe] : pipes_) {
    const int64_t open = pipe->counter.opened() - pipe->gate->done();
    load.open += open;
    if (pipe.get() != &asking && open > 0) load.others_busy++;
  }
  return load;
}

void Relay::CloseForFault(Pipe& pipe, Clock::time_point now) {
  pipe.dead = true;
  uint64_t left_out = 0;
  if (!fault_pace_.Pass(now, &left_out)) return;
  support::log::Warnf("{}", support::log::LinePace::Said(
                                fmt::format("{}: {} on its connection to the local data-sync server: it is closed",
                                            ClientOf(pipe.client.fd.get()), StreamCounter::Describe(pipe.counter.fault())),
                                left_out));
}

void Relay::Pump(Pipe& pipe, Clock::time_point now) {
  Buffer& up = *pipe.up;
  Buffer& down = *pipe.down;
  for (bool moved = true; moved && !pipe.dead;) {
    moved = false;
    // Client to gRPC, through the counter.
    Compact(up);
    if (pipe.client.readable && !pipe.client.ended && up.end < kBufferBytes) moved |= Read(pipe, pipe.client, up);
    if (up.passed < up.end) {
      std::optional<Load> load;
      CallRoom held = CallRoom::kOpens;
      int64_t done = 0;
      up.passed += pipe.counter.Pass(up.bytes.data() + up.passed, up.end - up.passed, [&] {
        if (handlers_ <= 0) return true;
        if (!load) load = LoadFor(pipe);
        done = pipe.gate->done();
        held = RoomForCall(handlers_, pipe.counter.opened() - done, load->open, load->others_busy);
        if (held != CallRoom::kOpens) return false;
        load->open++;
        return true;
      });
      if (pipe.counter.fault() != StreamCounter::Fault::kNone) {
        CloseForFault(pipe, now);
        return;
      }
      pipe.waits_for_room = held == CallRoom::kLastHandler;
      if (held == CallRoom::kAtShare) {
        if (pipe.gate->Wait(done)) {
          moved = true;  // one was done meanwhile
        } else if (!pipe.held_since || pipe.done_when_held != done) {
          pipe.held_since = now;
          pipe.done_when_held = done;
        }
      } else {
        pipe.held_since.reset();
      }
    }
    if (up.begin < up.passed && pipe.relayed.writable) moved |= Write(pipe, pipe.relayed, up);
    // The client's end passed on as it came: gRPC 1.51 takes a half-close for the connection's end
    // and cancels its calls ("Socket closed") on a socket of its own just the same (measured: 1 reply
    // of 30 to clients that half-closed after their request, on a stock server's own port).
    if (pipe.client.ended && up.begin == up.end && !pipe.up_shut) {
      shutdown(pipe.relayed.fd.get(), SHUT_WR);
      pipe.up_shut = true;
    }
    // gRPC to client, as it comes.
    Compact(down);
    if (pipe.relayed.readable && !pipe.relayed.ended && down.end < kBufferBytes) {
      moved |= Read(pipe, pipe.relayed, down);
      pipe.counter.Answered(down.bytes.data() + down.passed, down.end - down.passed);
      down.passed = down.end;
    }
    if (down.begin < down.end && pipe.client.writable) moved |= Write(pipe, pipe.client, down);
    // gRPC has closed the connection: what it wrote last goes if the client takes it now; nothing
    // waits for a client that does not read.
    if (pipe.relayed.ended && !(down.begin < down.end && pipe.client.writable)) pipe.dead = true;
  }
  if (pipe.client.ended || pipe.client.hung_up) pipe.gate->MarkClientGone();
  if (pipe.dead) return;
  if (pipe.relayed.asked_out && up.begin == up.passed) Ask(pipe, pipe.relayed, false);
  if (pipe.client.asked_out && down.begin == down.end) Ask(pipe, pipe.client, false);
}

bool Relay::Read(Pipe& pipe, Side& side, Buffer& buffer) {
  const size_t room = kBufferBytes - buffer.end;
  const ssize_t n = read(side.fd.get(), buffer.bytes.data() + buffer.end, room);
  if (n > 0) {
    buffer.end += static_cast<size_t>(n);
    // A stream socket gives all it holds, up to the room: a short read has emptied it, and the
    // next bytes to come are told afresh; its end, told already, is read next.
    if (static_cast<size_t>(n) < room && !side.hung_up) side.readable = false;
    return true;
  }
  if (n == 0) {
    side.ended = true;
    side.readable = false;
    return true;
  }
  if (errno == EINTR) return true;
  side.readable = false;
  if (errno != EAGAIN && errno != EWOULDBLOCK) pipe.dead = true;
  return false;
}

bool Relay::Write(Pipe& pipe, Side& side, Buffer& buffer) {
  const size_t length = buffer.passed - buffer.begin;
  const ssize_t n = send(side.fd.get(), buffer.bytes.data() + buffer.begin, length, MSG_NOSIGNAL);
  if (n > 0) {
    buffer.begin += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < length) {
      side.writable = false;
      Ask(pipe, side, true);
    }
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    side.writable = false;
    Ask(pipe, side, true);
    return false;
  }
  pipe.dead = true;
  return false;
}

void Relay::Compact(Buffer& buffer) {
  if (buffer.begin == buffer.end) {
    buffer.begin = buffer.passed = buffer.end = 0;
  } else if (buffer.begin > 0 && buffer.end == kBufferBytes) {
    std::memmove(buffer.bytes.data(), buffer.bytes.data() + buffer.begin, buffer.end - buffer.begin);
    buffer.passed -= buffer.begin;
    buffer.end -= buffer.begin;
    buffer.begin = 0;
  }
}

void Relay::Ask(Pipe& pipe, Side& side, bool out) {
  if (side.asked_out == out) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (out) event.events |= EPOLLOUT;
  event.data.u64 = pipe.id * 2 + (&side == &pipe.relayed ? 1 : 0);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, side.fd.get(), &event) != 0) {
    pipe.dead = true;  // it could never be told writable again
    return;
  }
  side.asked_out = out;
}

}  // namespace rpc
