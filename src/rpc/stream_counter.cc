#include "rpc/stream_counter.h"

#include <utility>

#include <fmt/format.h>

namespace rpc {

namespace {

// HTTP/2's frame types and flags.
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPushPromise = 0x5, kPing = 0x6, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;

}  // namespace

CallRoom RoomForCall(int64_t handlers, int64_t open, int64_t in_service, int64_t others_busy) {
  if (handlers <= 0) return CallRoom::kOpens;
  if (open >= std::max<int64_t>(1, handlers / (others_busy + 2))) return CallRoom::kAtShare;
  if (open > 0 && in_service + 1 >= handlers) return CallRoom::kLastHandler;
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
  if (const uint64_t spread = SpreadOf(frame); spread > 0) {
    for (const Message& message : messages_) {
      if (message.InAssembly() &&
          spread_ + spread - message.spread_at > kSpreadBytesFree + kSpreadBytesPerByte * message.bytes) {
        return breaks(Fault::kMessageSpread);
      }
    }
  }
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
  spread_ += SpreadOf(frame);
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
        live_.push_back(Live{.stream = frame.stream});  // above every stream opened before it
        if (!ends_stream) messages_.push_back(Message{.stream = frame.stream});
      }
      if (frame.type == kHeaders && ends_stream) {
        Drop(frame.stream);  // trailers, or a call with nothing to send
        Requested(frame.stream);
      }
      break;
    case kData: {
      Message* message = MessageOf(frame.stream);
      if (message == nullptr) break;
      if (ends_stream) {
        messages_.erase(messages_.begin() + (message - messages_.data()));
        Requested(frame.stream);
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
      End(frame.stream, /*by_grpc=*/false);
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

uint64_t StreamCounter::SpreadOf(const Frame& frame) const {
  // An unpadded DATA frame of a followed stream carries the data of its call's messages, which
  // gRPC's flow control bounds; every other frame gRPC reads and lets go, a padded DATA frame too.
  if (frame.type == kData && (frame.flags & kPadded) == 0 && MessageOf(frame.stream) != nullptr) return 0;
  return kFrameHeader + frame.length;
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

namespace {

// The stream `stream` of `live` (ascending by stream), or its end.
template <typename Live>
auto FindLive(std::vector<Live>& live, uint32_t stream) {
  auto it = std::lower_bound(live.begin(), live.end(), stream,
                             [](const Live& each, uint32_t of) { return each.stream < of; });
  return it != live.end() && it->stream == stream ? it : live.end();
}

}  // namespace

void StreamCounter::End(uint32_t stream, bool by_grpc) {
  Drop(stream);
  if (auto it = FindLive(live_, stream); it != live_.end()) {
    if (it->requested) requested_--;
    if (by_grpc) answered_++;
    live_.erase(it);
  }
}

void StreamCounter::Requested(uint32_t stream) {
  if (auto it = FindLive(live_, stream); it != live_.end() && !it->requested) {
    it->requested = true;
    requested_++;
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
    if (message->bytes == 0) message->spread_at = spread_;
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
      Requested(message->stream);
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
      End(frame.stream, /*by_grpc=*/true);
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
    case Fault::kMessageSpread:
      return fmt::format("more than {} bytes and {} for each byte of a message passed while it was in assembly",
                         kSpreadBytesFree, kSpreadBytesPerByte);
  }
  return "an unknown fault";
}

}  // namespace rpc
