// Fuzz target: the reader of a local client's HTTP/2 frames (rpc::StreamCounter), which the relay of
// the data-sync host runs over everything a client sends before gRPC sees a byte of it, and over what
// gRPC answers.
//
// Input: a 2-byte little-endian length and that many bytes of what a client sends, a 2-byte
// little-endian length and that many bytes of what gRPC answers (fewer of either if the input ends
// first), then the schedule the relay feeds them by: each byte of it gives the next piece,
// (byte & 0x3f) + 1 bytes, of gRPC's side with bit 6 set, else of the client's from where the
// counter last stopped, and with bit 7 set the calls the counter asks to open while a client's piece
// is fed are refused. Once the schedule runs out, the rest of gRPC's side goes in one piece, then the
// rest of the client's, every call let open.
//
// The expectation is a reading of the whole conversation, frame by frame, by HTTP/2's rules and
// gRPC 1.51's for what opens a call and what a stream's messages are (Reading, below), with the
// relay's bounds as StreamCounter publishes them. However the bytes are cut, however the two sides
// interleave and whatever it is refused, the counter must: stop inside the header of a frame that opens a call when that call is
// refused, not a byte further when refused once more, and count it when let; stop inside the header
// of the first frame that breaks a rule or passes a bound, with that fault, and pass nothing after;
// pass every other byte; and at the end have counted every call the reading opens, and as open and
// requested those the reading has open and requested.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rpc/stream_counter.h"

namespace fuzzing {

namespace {

using Fault = rpc::StreamCounter::Fault;

[[noreturn]] void Fail(const char* what, size_t at, size_t detail) {
  std::fprintf(stderr, "%s (at byte %zu: %zu)\n", what, at, detail);
  std::abort();
}

// One frame as its header reads, and where it starts in its side's bytes.
struct Frame {
  size_t start = 0;
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;  // the reserved bit left out, as HTTP/2 says a receiver must
  size_t header_end() const { return start + 9; }
};

// The frames whose 9-byte header `bytes` holds whole, from `first`.
std::vector<Frame> FramesOf(const uint8_t* bytes, size_t size, size_t first) {
  std::vector<Frame> frames;
  for (size_t at = first; at + 9 <= size;) {
    const uint8_t* h = bytes + at;
    Frame frame{at, (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2], h[3], h[4],
                ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]};
    frames.push_back(frame);
    at += 9 + frame.length;
  }
  return frames;
}

enum Type : uint8_t {
  DATA = 0x0, HEADERS = 0x1, PRIORITY = 0x2, RST_STREAM = 0x3, SETTINGS = 0x4, PUSH_PROMISE = 0x5,
  PING = 0x6, WINDOW_UPDATE = 0x8, CONTINUATION = 0x9,
};

// A reading of the conversation frame by frame. HTTP/2 (RFC 9113): a client opens a stream with a
// HEADERS frame on an odd identifier greater than every stream it has opened (5.1.1), never on
// stream 0 (6.2) or an even one (5.1.1), and never pushes (8.4); a header block is a HEADERS frame and
// the CONTINUATION frames of the same stream that follow it up to END_HEADERS, with no other frame
// between (6.10, 4.3); PING and SETTINGS frames without ACK are each answered by one with ACK (6.7,
// 6.5.3). gRPC 1.51 opens a call for exactly the streams so opened; a HEADERS on a stream at or below
// one opened opens none. The relay's bounds on top: a header block (its frames with their headers)
// within kHeaderBlockBytes; PINGs and SETTINGS not yet answered within their bounds; RST_STREAM,
// PRIORITY and WINDOW_UPDATE frames within their allowances of calls opened and DATA frames gRPC has
// sent; empty DATA, HEADERS and CONTINUATION frames that end nothing, kEmptyFramesInARow in a row.
//
// gRPC's messages: what a client sends on a stream, the data of its DATA frames (a padded frame's
// first byte says how much padding ends it: neither is data, and padding the frame cannot hold leaves
// it none) one after the other, is a run of messages, each a 5-byte prefix (a flag byte, then the
// length of the rest, big-endian) and that many bytes. A client may send on a stream from the HEADERS
// that opens it without END_STREAM until its own END_STREAM (on DATA or HEADERS), a RST_STREAM from
// either side, or an END_STREAM of gRPC's. The relay's bound: a DATA frame without END_STREAM on such
// a stream may not make the message under way (from the end of the last whole one) one of more frames
// (those that carry bytes of it, or came since the last whole one) than kMessageFramesFree and one for
// each kMessageBytesPerFrame of its bytes before that frame. And what gRPC reads and lets go, the
// frames that carry no message of a stream the client may send on (any frame but DATA, DATA on any
// other stream, and DATA with padding, each whole with its header), may be kSpreadBytesFree and
// kSpreadBytesPerByte for each byte of a message under way from the frame that carried its first
// byte on: the frame that would pass more is one too many.
//
// A call is open from the HEADERS that opens it until gRPC's END_STREAM or RST_STREAM on its stream,
// or the client's RST_STREAM; gRPC's end counts it answered; it is requested once the client has
// ended its side (END_STREAM on DATA or HEADERS) or sent a whole message on it.
class Reading {
 public:
  enum class Verdict { kPasses, kOpensCall, kCloses };

  // What the client's `frame` does, after everything read so far; when it closes, every rule it
  // breaks is in `broken` (a frame may break several, and the connection may be closed for any).
  Verdict Judge(const Frame& frame, std::vector<Fault>& broken) const {
    using rpc::StreamCounter;
    const bool data_or_block = frame.type == DATA || frame.type == HEADERS || frame.type == CONTINUATION;
    const uint8_t end_flag = frame.type == DATA ? 0x1 : 0x4;  // END_STREAM, END_HEADERS
    const bool empty = data_or_block && frame.length == 0 && (frame.flags & end_flag) == 0;
    broken.clear();
    if (block_of_) {
      if (frame.type != CONTINUATION || frame.stream != *block_of_) broken.push_back(Fault::kBlockBroken);
      if (block_size_ + 9 + frame.length > StreamCounter::kHeaderBlockBytes) broken.push_back(Fault::kBlockTooLarge);
    } else if (frame.type == CONTINUATION) {
      broken.push_back(Fault::kContinuesNothing);
    } else if (frame.type == PUSH_PROMISE) {
      broken.push_back(Fault::kPushPromise);
    } else if (frame.type == HEADERS) {
      if (frame.stream == 0 || (frame.stream & 1) == 0) broken.push_back(Fault::kStreamOfServer);
      if (9 + frame.length > StreamCounter::kHeaderBlockBytes) broken.push_back(Fault::kBlockTooLarge);
    }
    if (empty && empty_run_ == StreamCounter::kEmptyFramesInARow) broken.push_back(Fault::kEmptyFrames);
    if (!block_of_) {
      const int64_t calls = static_cast<int64_t>(opened_.size());
      const bool ack = (frame.flags & 0x1) != 0;
      if (frame.type == PING && !ack && pings_unanswered_ == StreamCounter::kPingsUnanswered) {
        broken.push_back(Fault::kPings);
      }
      if (frame.type == SETTINGS && !ack && settings_unanswered_ == StreamCounter::kSettingsUnanswered) {
        broken.push_back(Fault::kSettings);
      }
      // A kind's allowance: its base, and its share for each call opened and each DATA frame gRPC sent.
      auto past = [&](uint8_t type, const rpc::FrameAllowance& allowance, Fault why) {
        if (frame.type != type) return;
        auto sent = sent_.find(type);
        const int64_t allowed =
            allowance.base + allowance.per_call * calls + allowance.per_data_sent * data_from_grpc_;
        if ((sent == sent_.end() ? 0 : sent->second) == allowed) broken.push_back(why);
      };
      past(RST_STREAM, StreamCounter::kResets, Fault::kResets);
      past(PRIORITY, StreamCounter::kPriorities, Fault::kPriorities);
      past(WINDOW_UPDATE, StreamCounter::kWindowUpdates, Fault::kWindowUpdates);
      auto sending = sending_.find(frame.stream);
      if (frame.type == DATA && (frame.flags & 0x1) == 0 && sending != sending_.end()) {
        const Sent& sent = sending->second;
        const int64_t frames = static_cast<int64_t>(sent.frames.size()) + 1;
        const int64_t bytes = static_cast<int64_t>(sent.data.size() - sent.whole);
        if (frames > StreamCounter::kMessageFramesFree + bytes / StreamCounter::kMessageBytesPerFrame) {
          broken.push_back(Fault::kMessageFrames);
        }
      }
    }
    const uint64_t spread = SpreadOf(frame);
    for (const auto& [stream, sent] : sending_) {
      const uint64_t bytes = sent.data.size() - sent.whole;
      if (bytes > 0 &&
          spread_ + spread - sent.begun > StreamCounter::kSpreadBytesFree + StreamCounter::kSpreadBytesPerByte * bytes) {
        broken.push_back(Fault::kMessageSpread);
        break;
      }
    }
    if (!broken.empty()) return Verdict::kCloses;
    const bool new_stream = opened_.empty() || frame.stream > *opened_.rbegin();
    return frame.type == HEADERS && !block_of_ && new_stream ? Verdict::kOpensCall : Verdict::kPasses;
  }

  // Reads the client's `frame` as passed on to gRPC; `payload` is as much of its payload as there is.
  void Take(const Frame& frame, Verdict verdict, const std::string& payload) {
    const bool end_stream = (frame.flags & 0x1) != 0;
    spread_ += SpreadOf(frame);
    if (verdict == Verdict::kOpensCall) {
      opened_.insert(frame.stream);
      open_[frame.stream] = false;
    }
    if (verdict == Verdict::kOpensCall && !end_stream) sending_[frame.stream] = Sent{};
    if ((frame.type == HEADERS || frame.type == DATA) && end_stream) Request(frame.stream);
    if (frame.type == RST_STREAM) open_.erase(frame.stream);
    if ((frame.type == HEADERS && end_stream) || frame.type == RST_STREAM) sending_.erase(frame.stream);
    if (frame.type == DATA && sending_.count(frame.stream) != 0) {
      if (end_stream) {
        sending_.erase(frame.stream);
      } else {
        std::string data = payload;
        if ((frame.flags & 0x8) != 0) {
          const size_t padding = payload.empty() ? 0 : uint8_t(payload[0]);
          // Nothing of a payload whose first byte has not come yet.
          data = !payload.empty() && frame.length > padding ? payload.substr(1, frame.length - 1 - padding) : "";
        }
        if (sending_[frame.stream].Add(data, spread_)) Request(frame.stream);
      }
    }
    if (frame.type == DATA || frame.type == HEADERS || frame.type == CONTINUATION) {
      const uint8_t end_flag = frame.type == DATA ? 0x1 : 0x4;
      empty_run_ = frame.length == 0 && (frame.flags & end_flag) == 0 ? empty_run_ + 1 : 0;
    }
    if (frame.type == HEADERS || frame.type == CONTINUATION) {
      block_size_ = (frame.type == HEADERS ? 0 : block_size_) + 9 + frame.length;
      block_of_.reset();
      if ((frame.flags & 0x4) == 0) block_of_ = frame.stream;
    }
    const bool ack = (frame.flags & 0x1) != 0;
    if (frame.type == PING && !ack) pings_unanswered_++;
    if (frame.type == SETTINGS && !ack) settings_unanswered_++;
    sent_[frame.type]++;
  }

  // Reads one of gRPC's frames: its ACKs answer the oldest PING or SETTINGS still unanswered.
  void Answer(const Frame& frame) {
    const bool ack = (frame.flags & 0x1) != 0;
    if (frame.type == PING && ack && pings_unanswered_ > 0) pings_unanswered_--;
    if (frame.type == SETTINGS && ack && settings_unanswered_ > 0) settings_unanswered_--;
    if (frame.type == DATA) data_from_grpc_++;
    const bool end_stream = (frame.flags & 0x1) != 0;
    if (frame.type == RST_STREAM || ((frame.type == HEADERS || frame.type == DATA) && end_stream)) {
      sending_.erase(frame.stream);
      answered_ += static_cast<int64_t>(open_.erase(frame.stream));
    }
  }

  int64_t calls() const { return static_cast<int64_t>(opened_.size()); }
  int64_t open() const { return static_cast<int64_t>(open_.size()); }
  int64_t answered() const { return answered_; }
  int64_t requested() const {
    return std::count_if(open_.begin(), open_.end(), [](const auto& each) { return each.second; });
  }

 private:
  // The bytes of `frame` that gRPC reads and lets go.
  uint64_t SpreadOf(const Frame& frame) const {
    const bool carries_a_message = frame.type == DATA && (frame.flags & 0x8) == 0 && sending_.count(frame.stream) != 0;
    return carries_a_message ? 0 : 9 + frame.length;
  }

  void Request(uint32_t stream) {
    if (auto it = open_.find(stream); it != open_.end()) it->second = true;
  }

  // What the client has sent on a stream it may still send on.
  struct Sent {
    std::string data;
    size_t whole = 0;  // where the message under way begins: its messages before are whole
    uint64_t begun = 0;  // the spread passed when the message under way began
    // Where in `data` each frame's data begins and ends, of those that carried bytes of the message
    // under way or came after the last whole one.
    std::vector<std::pair<size_t, size_t>> frames;

    // Takes `more` of the stream's data, `spread` having passed; whether it made a message whole.
    bool Add(const std::string& more, uint64_t spread) {
      const size_t whole_before = whole;
      const bool under_way = data.size() > whole;
      frames.emplace_back(data.size(), data.size() + more.size());
      data += more;
      for (;;) {
        if (data.size() - whole < 5) break;
        uint64_t length = 0;
        for (size_t i = 1; i < 5; ++i) length = length * 256 + uint8_t(data[whole + i]);
        if (data.size() - whole < 5 + length) break;
        whole += 5 + length;
      }
      std::vector<std::pair<size_t, size_t>> since;
      for (const auto& [begin, end] : frames) {
        if (end > whole || begin >= whole) since.emplace_back(begin, end);
      }
      frames = std::move(since);
      if (data.size() > whole && (!under_way || whole != whole_before)) begun = spread;
      return whole != whole_before;
    }
  };

  std::set<uint32_t> opened_;           // the streams the client has opened
  std::map<uint32_t, bool> open_;       // of those, the ones open, and whether each is requested
  uint64_t spread_ = 0;                 // what gRPC read and let go, all told
  int64_t answered_ = 0;                // calls open that gRPC ended
  std::map<uint32_t, Sent> sending_;    // the streams it may still send on
  std::optional<uint32_t> block_of_;    // the stream whose header block is under way
  size_t block_size_ = 0;
  int empty_run_ = 0;
  int64_t pings_unanswered_ = 0;
  int64_t settings_unanswered_ = 0;
  std::map<uint8_t, int64_t> sent_;     // the client's frames passed, by type
  int64_t data_from_grpc_ = 0;
};

}  // namespace

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzing::Fail;
  using Verdict = fuzzing::Reading::Verdict;
  using Fault = rpc::StreamCounter::Fault;
  auto side = [&](size_t& at) {
    const size_t length = at + 2 <= size ? std::min<size_t>(data[at] | (size_t{data[at + 1]} << 8), size - at - 2) : 0;
    const uint8_t* bytes = data + std::min(at + 2, size);
    at = std::min(at + 2 + length, size);
    return std::pair<const uint8_t*, size_t>(bytes, length);
  };
  size_t at_input = 0;
  const auto [client, client_size] = side(at_input);
  const auto [grpc, grpc_size] = side(at_input);
  const uint8_t* schedule = data + at_input;
  const size_t steps = size - at_input;
  const std::vector<fuzzing::Frame> frames = fuzzing::FramesOf(client, client_size, 24);
  const std::vector<fuzzing::Frame> answers = fuzzing::FramesOf(grpc, grpc_size, 0);

  rpc::StreamCounter counter;
  fuzzing::Reading reading;
  size_t at = 0;          // the client's bytes passed
  size_t answered = 0;    // gRPC's bytes fed
  size_t next_frame = 0;  // the client's first frame not yet read whole
  size_t next_answer = 0;
  std::optional<Fault> closed;
  for (size_t step = 0; step <= steps + 1; ++step) {
    // The schedule, then the rest of gRPC's side, then the rest of the client's.
    const bool from_grpc = step < steps ? (schedule[step] & 0x40) != 0 : step == steps;
    const bool refuse = step < steps && (schedule[step] & 0x80) != 0;
    const size_t left = from_grpc ? grpc_size - answered : client_size - at;
    const size_t piece = step < steps ? std::min<size_t>((schedule[step] & 0x3f) + 1, left) : left;
    if (from_grpc) {
      counter.Answered(grpc + answered, piece);
      answered += piece;
      for (; next_answer < answers.size() && answers[next_answer].header_end() <= answered; ++next_answer) {
        reading.Answer(answers[next_answer]);
      }
      continue;
    }
    if (closed || piece == 0) continue;
    const int64_t before = counter.opened();
    int asked = 0;
    const size_t passed = counter.Pass(client + at, piece, [&] {
      asked++;
      return !refuse;
    });
    if (passed > piece) Fail("passed more than it was given", at, passed);
    // Where it must have stopped, and what it must have counted: the frames whose header this piece
    // completes, read in turn.
    size_t stop = at + piece;
    std::vector<Fault> fault;  // the rules broken by the frame where it must have stopped
    bool held = false;
    int opened_here = 0;
    for (; next_frame < frames.size() && frames[next_frame].header_end() <= at + piece; ++next_frame) {
      const fuzzing::Frame& frame = frames[next_frame];
      const Verdict verdict = reading.Judge(frame, fault);
      if (verdict == Verdict::kCloses) {
        stop = frame.start;
        break;
      }
      if (verdict == Verdict::kOpensCall && refuse) {
        held = true;
        stop = frame.start;
        break;
      }
      if (verdict == Verdict::kOpensCall) opened_here++;
      const size_t payload_end = std::min<size_t>(frame.header_end() + frame.length, client_size);
      reading.Take(frame, verdict, std::string(reinterpret_cast<const char*>(client) + frame.header_end(),
                                               payload_end - frame.header_end()));
    }
    const size_t now = at + passed;
    if (!fault.empty() || held) {
      // Inside the frame's header: what came of it in earlier pieces has passed already.
      if (now < std::max(stop, at) || now >= stop + 9) Fail("stopped elsewhere than at the frame's header", now, stop);
    } else if (now != at + piece) {
      Fail("held what it should have passed", now, at + piece);
    }
    if (!fault.empty() && std::find(fault.begin(), fault.end(), counter.fault()) == fault.end()) {
      Fail("closed for another fault", now, static_cast<size_t>(counter.fault()));
    }
    if (fault.empty() && counter.fault() != Fault::kNone) {
      Fail("closed with no fault", now, static_cast<size_t>(counter.fault()));
    }
    if (counter.opened() != before + opened_here) Fail("counted other than it let open", now, counter.opened());
    if (asked != opened_here + (held ? 1 : 0)) Fail("asked other than for the calls it opens", now, asked);
    if (counter.opened() != reading.calls()) Fail("counted other than the reading opens", now, counter.opened());
    at = now;
    if (!fault.empty()) {
      closed = counter.fault();
      if (counter.Pass(client + at, client_size - at, [] { return true; }) != 0) Fail("went on after a fault", at, 0);
    } else if (held) {
      // Refused again, it stays where it is.
      int again = 0;
      const size_t repassed = counter.Pass(client + at, client_size - at, [&] {
        again++;
        return false;
      });
      if (repassed != 0 || again != 1 || counter.opened() != reading.calls()) {
        Fail("went on when refused again", at, repassed);
      }
    }
  }
  if (!closed && at != client_size) Fail("did not pass the whole stream", at, client_size);
  if (!closed && counter.fault() != Fault::kNone) Fail("closed with no fault", at, static_cast<size_t>(counter.fault()));
  if (counter.opened() != reading.calls()) Fail("counted other than the reading opens", at, counter.opened());
  if (counter.open() != reading.open()) Fail("counted other calls open than the reading", at, counter.open());
  if (counter.requested() != reading.requested()) Fail("counted other calls requested than the reading", at, counter.requested());
  if (counter.answered() != reading.answered()) Fail("counted other calls answered than the reading", at, counter.answered());
  return 0;
}
