// The rules the relay (relay.h) holds each client of a GrpcServerHost to, frame by frame, before
// gRPC sees a byte: which calls a connection may open while others are open (RoomForCall), and what
// of HTTP/2 a client may send that gRPC 1.51 would answer, queue or keep without a bound of its own
// (StreamCounter).

#ifndef SYSSERVD_RPC_STREAM_COUNTER_H_
#define SYSSERVD_RPC_STREAM_COUNTER_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rpc {

// Where a connection's share of the host's handlers leaves a call its client would open: each
// connection may have open handlers / (the other connections with calls in service + 2), at least
// 1, so that a connection of its own always finds some free; and one with calls open takes none of
// the last handler free, which is left to a connection with none open (a client's own, always let
// open one, which the host refuses if no handler is free). Shares are reckoned as calls are opened,
// so they may add up to more than the handlers while the number of busy connections changes.
//
// A call is open on its connection from its HEADERS until gRPC and the host hold nothing of it: the
// host is done with it, or gRPC has ended it on the wire (its END_STREAM or RST_STREAM to the
// client; a call gRPC answers itself, such as one without :path, never reaches the host), and its
// handler, if it had one, has returned. A call its client resets counts until the host is done with
// it: gRPC hands it over all the same, and says nothing of it on the wire, so that a client that
// opens and resets calls back to back makes gRPC hold no more of them than its share. Reckoned by
// counts, as the opened calls less those done in the host and those gRPC ended past the calls it
// handed over (the ones it answered itself, at the least).
//
// A call is in service, holding one of the host's handlers or about to, from when its client has
// sent its request (a whole message, or the end of its side) or the host has given it a handler. A
// call whose request has not come holds no handler: other connections' shares do not shrink for it.
enum class CallRoom {
  kOpens,        // the call goes on to gRPC
  kAtShare,      // held: the connection has its share open
  kLastHandler,  // held: only the last handler is free, and the connection has calls open
};
// `handlers`: the calls the host serves at once (0: no bound); `open`: the calls open on the asking
// connection; `in_service`: the calls in service on every connection, its own included, and those
// let open since they were counted; `others_busy`: the other connections with calls in service.
CallRoom RoomForCall(int64_t handlers, int64_t open, int64_t in_service, int64_t others_busy);

// How many frames of a kind a client may send on one connection, in all: `base` + `per_call` for
// each call it has opened + `per_data_sent` for each DATA frame gRPC has written to it.
struct FrameAllowance {
  int64_t base = 0;
  int64_t per_call = 0;
  int64_t per_data_sent = 0;
  int64_t For(int64_t calls, int64_t data_sent) const { return base + per_call * calls + per_data_sent * data_sent; }
};

// Reads the HTTP/2 frames of one connection both ways, by their 9-byte headers: those its client
// sends, before gRPC sees a byte of them, and those gRPC answers with. It counts the calls the client
// opens as gRPC 1.51 opens them and those still open on the wire, and finds the frame where the
// client breaks a rule of HTTP/2 that gRPC does not hold it to, or passes a bound on what it may make
// gRPC answer, queue or keep; the relay closes the connection there, that frame and all after it
// kept from gRPC.
//
// Frame by frame, what gRPC 1.51's server does with what a client sends, what that costs, and what
// is let through (the bounds are per connection; "calls" are those opened so far):
//
// - HEADERS on an odd stream above the last opened: opens a call (its stream, its metadata, a
//   handler in the host). Counted in opened(), and in answered() once gRPC ends it; the relay holds
//   the connection at its share.
// - HEADERS on stream 0 or an even stream: gRPC parses the header block and drops it without moving
//   its last stream, so a counter that took it for a call would take the odd ones after it for old
//   streams. HTTP/2 makes it a connection error: closed.
// - HEADERS on an odd stream at or below the last opened: trailers of a stream gRPC still has open
//   (one block more per stream, kept with its call), else parsed and dropped, as for a stream it
//   has closed or skipped; it opens nothing. Passed; a header block like any other. (Telling a
//   skipped stream from one opened would take every stream ever opened kept here, and nothing it
//   costs depends on it.)
// - CONTINUATION: gRPC 1.51 keeps every field of a header block until its END_HEADERS, some 14
//   bytes of memory for each byte of small literal fields (measured), and checks the block's size
//   against its own limit only at its end. A header block, its HEADERS frame and CONTINUATIONs
//   counted with their 9-byte headers, may be kHeaderBlockBytes at most: four times the 8 KiB of
//   metadata that gRPC accepts of a call (its advertised SETTINGS_MAX_HEADER_LIST_SIZE; a block that
//   decodes to more is refused), whose encoding is no longer than its decoded size plus a HEADERS
//   frame's padding and priority; at most about 450 KiB held by gRPC while one block is read.
//   A CONTINUATION that continues no block, or any other frame inside one: connection errors,
//   closed.
// - PUSH_PROMISE: a client may not push (HTTP/2); gRPC skips it. Closed.
// - PING: gRPC queues an ACK for each and writes them when it next writes, without a bound of its
//   own while a client writes faster than gRPC answers, or does not read. PINGs passed and not yet
//   answered by an ACK that gRPC has written may be kPingsUnanswered at most.
// - SETTINGS: gRPC applies it and queues an ACK: SETTINGS passed and not yet answered may be
//   kSettingsUnanswered at most.
// - RST_STREAM: ends the stream's call (on the wire at once; in the host once its handler sees it)
//   or, on a stream gRPC no longer has, nothing. Streams reset and opened again at once are held by
//   the call count; besides, at most kResets.
// - PRIORITY: skipped by gRPC; at most kPriorities.
// - WINDOW_UPDATE: gRPC adds it to a window and may write what it held back for it; at most
//   kWindowUpdates, which grow with the DATA frames gRPC has sent, since a client sends them as it
//   takes data.
// - DATA: into a call within the window gRPC has granted (gRPC's own flow control), or counted
//   against the connection's window and dropped on a stream with no call. The window bounds the
//   payload, not what it costs: gRPC grants a stream's window up to the length its message's prefix
//   declares (5 bytes: a flag byte, the length of the rest, big-endian; a message may begin in any
//   frame and its prefix may be cut across frames), and keeps each DATA frame of a message not yet
//   whole as a slice of its own (some 32 bytes) referring to the read buffer it came in, whose bytes
//   around it (the frame's header and padding among them, and whatever else that read took in) it
//   holds until the message is whole. So the counter follows the messages of each stream the client
//   may still send on (opened, and ended neither by the client's END_STREAM, nor by a RST_STREAM
//   either way, nor by gRPC's trailers), taking their prefixes from the DATA payloads, and bounds
//   two things of a message in assembly (begun, not yet whole):
//   - its frames: more than kMessageFramesFree and one for each kMessageBytesPerFrame of its bytes
//     before that frame is closed;
//   - what passes between its frames: the frames gRPC reads and lets go (every frame but the
//     unpadded DATA of a stream the client may still send on, each whole with its header; gRPC 1.51
//     takes no padded DATA, and resets its stream) that pass on the connection while it is in
//     assembly may be kSpreadBytesFree and kSpreadBytesPerByte for each of its bytes at most, or the
//     connection is closed at the frame that would pass that: each read
//     buffer holding a frame of the message is held with all else it took in, and that is as much as
//     a client makes gRPC hold whom flow control does not slow (the data of calls' messages, this
//     message's and others', flow control does).
//   A message made whole leaves nothing, so small messages each in a frame of their own cost nothing
//   here. With no payload and no END_STREAM a DATA frame does nothing but cost a read, as does a
//   HEADERS or CONTINUATION frame with no payload that does not end its block: at most
//   kEmptyFramesInARow such frames one after the other (a DATA, HEADERS or CONTINUATION frame with a
//   payload or an end ends the run).
// - GOAWAY, ACKs of gRPC's own PINGs and SETTINGS, frames of unknown types: noted or skipped, nothing
//   kept beyond the frame. Let through.
//
// gRPC to client: its ACKs answer the client's PINGs and SETTINGS, its DATA frames earn WINDOW_UPDATEs,
// and its END_STREAM or RST_STREAM ends a stream (answered() counts it, unless its client reset it
// first; its client may send on it no more).
//
// Fed the client's bytes in order, in pieces cut anywhere, and gRPC's as the relay reads them; gRPC's
// side is taken as well formed (frames from its first byte). Not thread-safe.
class StreamCounter {
 public:
  // Why a connection is closed.
  enum class Fault {
    kNone,
    kStreamOfServer,      // HEADERS on stream 0 or an even stream
    kPushPromise,         // a PUSH_PROMISE
    kContinuesNothing,    // a CONTINUATION outside a header block
    kBlockBroken,         // a frame other than the block's CONTINUATION inside a header block
    kBlockTooLarge,       // a header block past kHeaderBlockBytes
    kPings,               // past kPingsUnanswered
    kSettings,            // past kSettingsUnanswered
    kResets,              // past kResets
    kPriorities,          // past kPriorities
    kWindowUpdates,       // past kWindowUpdates
    kEmptyFrames,         // past kEmptyFramesInARow
    kMessageFrames,       // a message in more DATA frames than kMessageFramesFree and its bytes allow
    kMessageSpread,       // more passed while a message is in assembly than kSpreadBytesFree and its bytes allow
  };

  // The bounds of the table above. gRPC's clients (C++, and Python's grpcio on the same core) have
  // one PING in flight at a time, their keepalive and bandwidth probes sharing it, send a SETTINGS
  // only once the last is acknowledged, reset a stream at most once, send no PRIORITY, no empty frame
  // that ends nothing, and a WINDOW_UPDATE for a stream and one for the connection at most as they
  // take a DATA frame, besides a few of their own at the start; other HTTP/2 clients send a few
  // PRIORITY frames at the start. Each figure is many times that.
  static constexpr size_t kHeaderBlockBytes = 32 * 1024;
  static constexpr int64_t kPingsUnanswered = 32;
  static constexpr int64_t kSettingsUnanswered = 8;
  static constexpr FrameAllowance kResets{.base = 64, .per_call = 2};
  static constexpr FrameAllowance kPriorities{.base = 100, .per_call = 10};
  static constexpr FrameAllowance kWindowUpdates{.base = 64, .per_call = 4, .per_data_sent = 4};
  static constexpr int kEmptyFramesInARow = 8;
  // gRPC's clients send a message in DATA frames of the peer's greatest frame size (16 KiB from
  // gRPC), shorter only at its end or where the window runs short, which gRPC's server grows again
  // once half of it is used; a client that writes a message's prefix in a frame of its own takes one
  // frame more. A proxy may cut finer: a request of the data-sync server's largest (4 KiB) in frames
  // of 10 bytes takes some 400, and frames of 100 bytes or more pass whatever their number. A message
  // a byte a frame is closed after some 400 frames, which hold what gRPC keeps of it beyond its bytes
  // to some 13 KiB (a slice each); the host's bound on the calls that wait for their request bounds
  // how many such messages there are at once. (Padding earns a frame nothing; gRPC 1.51 takes no
  // padded DATA, and resets its stream.)
  static constexpr int64_t kMessageFramesFree = 400;
  static constexpr int64_t kMessageBytesPerFrame = 100;
  // What a client that interleaves calls sends while a message of one is in assembly, beside the
  // data of its calls: the header blocks of the calls it opens meanwhile (one whole block fits the
  // allowance, and gRPC's clients index what repeats, some tens of bytes a call), the headers of its
  // frames of other kinds, WINDOW_UPDATEs for what it takes (some 30 bytes for each 32 KiB), PINGs
  // and SETTINGS now and then. A client that spaces the frames of a message out with bytes gRPC
  // skips makes gRPC hold the read buffers around each frame (measured: 1 KiB frames each followed
  // by 64 KiB of unknown frames, on 48 connections, filled the host's memory quota, and gRPC's
  // reclaimer closed connections of other clients that were idle).
  static constexpr uint64_t kSpreadBytesFree = kHeaderBlockBytes;
  static constexpr uint64_t kSpreadBytesPerByte = 1;

  // How many of the client's `bytes` may go on to gRPC: all of them; or those before the header of
  // a HEADERS frame that would open a call while `may_open` says no (before the rest of that header
  // when its first bytes came in an earlier piece), to be given again, first, with those that follow;
  // or those before the header of the frame that breaks a rule, and fault() says which (nothing
  // passes after it). Each call it lets open counts in opened().
  template <typename MayOpen>
  size_t Pass(const uint8_t* bytes, size_t size, MayOpen&& may_open);
  // gRPC's bytes to its client, as they are read; never held.
  void Answered(const uint8_t* bytes, size_t size);

  // The calls opened so far.
  int64_t opened() const { return opened_; }
  // The calls gRPC has ended on the wire, by its END_STREAM or RST_STREAM, before their client reset
  // them; whether it ever handed them to the host or answered them itself.
  int64_t answered() const { return answered_; }
  // The calls open on the wire: opened, and ended neither by gRPC nor by their client's RST_STREAM.
  int64_t open() const { return static_cast<int64_t>(live_.size()); }
  // Of those, the calls whose client has sent its request: a whole message, or the end of its side.
  int64_t requested() const { return requested_; }
  Fault fault() const { return fault_; }
  // What a reader of the log is told of `fault`: "a header block past 32768 bytes".
  static std::string Describe(Fault fault);

 private:
  static constexpr size_t kPreface = 24;
  static constexpr size_t kFrameHeader = 9;
  struct Frame {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;  // without the reserved bit
    static Frame Read(const std::array<uint8_t, kFrameHeader>& header);
    // A DATA, HEADERS or CONTINUATION frame with no payload that ends nothing (its stream, its
    // header block).
    bool Empty() const;
  };
  // The message a stream's client is sending, as gRPC assembles it.
  struct Message {
    uint32_t stream;
    int64_t frames = 0;     // the DATA frames that carried its bytes, or came since the last one was whole
    uint64_t bytes = 0;     // its bytes so far, its prefix's included
    uint64_t length = 0;    // what its prefix declares (as much of it as has come)
    uint64_t spread_at = 0; // StreamCounter::spread_ when its first byte came
    bool Whole() const { return bytes == kGrpcPrefix + length; }
    bool InAssembly() const { return bytes > 0 && !Whole(); }
  };
  static constexpr uint64_t kGrpcPrefix = 5;
  enum class Step { kPasses, kOpens, kBreaks };
  // What `frame` of the client's does, read against all before it (without taking it).
  Step Judge(const Frame& frame, Fault& fault) const;
  // Takes `frame` as passed.
  void Take(const Frame& frame, Step step);
  // The bytes of `frame` that gRPC reads and lets go, that count against the messages in assembly.
  uint64_t SpreadOf(const Frame& frame) const;
  // The message of `stream` under way; nullptr if the client may no longer send on it.
  Message* MessageOf(uint32_t stream);
  const Message* MessageOf(uint32_t stream) const;
  void Drop(uint32_t stream);
  // The stream has ended on the wire, by gRPC (`by_grpc`) or its client's reset.
  void End(uint32_t stream, bool by_grpc);
  // The stream's client has sent its request.
  void Requested(uint32_t stream);
  // Reads `size` bytes of the payload of the DATA frame under way on a followed stream.
  void ReadData(const uint8_t* bytes, size_t size);

  // The client's side.
  size_t preface_left_ = kPreface;
  size_t payload_left_ = 0;
  std::array<uint8_t, kFrameHeader> header_{};
  size_t header_have_ = 0;
  uint32_t last_opened_ = 0;
  int64_t opened_ = 0;
  uint32_t block_stream_ = 0;  // the stream of the header block under way; 0: none
  size_t block_bytes_ = 0;
  int64_t pings_owed_ = 0;     // PINGs passed that gRPC has not answered yet
  int64_t settings_owed_ = 0;  // likewise SETTINGS
  int64_t resets_ = 0;
  int64_t priorities_ = 0;
  int64_t window_updates_ = 0;
  int empty_in_a_row_ = 0;
  uint64_t spread_ = 0;        // the bytes passed that gRPC reads and lets go (SpreadOf), all told
  // A stream opened and not yet ended on the wire.
  struct Live {
    uint32_t stream;
    bool requested = false;  // its client has sent its request
  };
  std::vector<Live> live_;  // ascending
  int64_t requested_ = 0;   // of live_, those requested
  int64_t answered_ = 0;    // streams ended by gRPC while in live_
  // By stream, ascending: the streams the client may still send on (at most the calls it has open).
  std::vector<Message> messages_;
  uint32_t data_of_ = 0;         // the followed stream whose DATA payload is under way; 0: none
  bool pad_length_due_ = false;  // its first byte says its padding
  size_t data_left_ = 0;         // the bytes of its data, before its padding, still to come
  Fault fault_ = Fault::kNone;
  // gRPC's side.
  std::array<uint8_t, kFrameHeader> answer_header_{};
  size_t answer_header_have_ = 0;
  size_t answer_payload_left_ = 0;
  int64_t data_sent_ = 0;  // DATA frames gRPC has written
};

template <typename MayOpen>
size_t StreamCounter::Pass(const uint8_t* bytes, size_t size, MayOpen&& may_open) {
  if (fault_ != Fault::kNone) return 0;
  size_t passed = 0;
  while (passed < size) {
    const size_t left = size - passed;
    if (preface_left_ > 0 || payload_left_ > 0) {
      size_t& skipping = preface_left_ > 0 ? preface_left_ : payload_left_;
      const size_t taken = std::min(skipping, left);
      if (preface_left_ == 0 && data_of_ != 0) ReadData(bytes + passed, taken);
      skipping -= taken;
      passed += taken;
      continue;
    }
    const size_t taken = std::min(kFrameHeader - header_have_, left);
    if (header_have_ + taken < kFrameHeader) {
      std::copy(bytes + passed, bytes + passed + taken, header_.begin() + header_have_);
      header_have_ += taken;
      passed += taken;
      continue;
    }
    // This piece ends the header: it is read whole before a byte of it is taken, so that a frame
    // held back is looked at again from the same point.
    std::array<uint8_t, kFrameHeader> header = header_;
    std::copy(bytes + passed, bytes + passed + taken, header.begin() + header_have_);
    const Frame frame = Frame::Read(header);
    Fault fault = Fault::kNone;
    const Step step = Judge(frame, fault);
    if (step == Step::kBreaks) {
      fault_ = fault;
      return passed;
    }
    if (step == Step::kOpens && !may_open()) return passed;
    Take(frame, step);
    payload_left_ = frame.length;
    header_have_ = 0;
    passed += taken;
  }
  return passed;
}

}  // namespace rpc

#endif  // SYSSERVD_RPC_STREAM_COUNTER_H_
