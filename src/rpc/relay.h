// Relay: carries the bytes of every connection a GrpcServerHost takes between its client and gRPC,
// holds a connection's bytes back while it has as many calls open as it may, and closes one whose
// client breaks HTTP/2's rules or floods gRPC with frames it must answer, queue or keep.
//
// gRPC 1.51 reads a connection as fast as its client writes, parses every call it opens and keeps
// them all queued until it can hand them over, without a bound: a client that opens calls back to
// back takes memory without end, however soon the host ends those it sees. So gRPC is given one end
// of a socket pair instead of the client's socket, and the relay carries the bytes between the
// client's socket and the other end. Client to gRPC it reads the HTTP/2 frame headers after the
// connection preface (StreamCounter) and counts each HEADERS frame that opens a new stream; a
// connection with as many calls open (opened by its client, not yet done in the host) as its share
// of the host's handlers (RoomForCall) is not read further, and its client's writes stall in its
// own socket (TCP's flow control): gRPC holds nothing more for it until one of its calls is done. A
// connection held so with none of its calls done for kHeldLongest is shut down through the
// connection table. The frames gRPC 1.51 answers, queues or keeps without a bound of its own (header
// blocks continued without end, PINGs, SETTINGS, and the rest of StreamCounter's table) are bounded
// per connection; gRPC to client the relay reads the frame headers too, for the answers it counts
// against them. A connection past a bound, or whose client breaks a rule that gRPC does not hold it
// to, is closed at once, the frame that did it kept from gRPC, and that is said in a warning naming
// the client and the reason (at most one a minute, which says how many were left out).
//
// One thread for all connections, reading and writing each side only when the system says it is
// ready (epoll, edge-triggered), with two buffers of kBufferBytes for each connection.

#ifndef SYSSERVD_RPC_RELAY_H_
#define SYSSERVD_RPC_RELAY_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc/call_gate.h"
#include "rpc/context.h"
#include "support/files.h"
#include "support/log.h"
#include "support/status.h"

namespace rpc {

// Where a connection's share of the host's handlers leaves a call its client would open (see Relay):
// each connection may have open handlers / (the other connections with calls open + 2), at least 1,
// so that a connection of its own always finds some free; and one with calls open takes none of
// the last handler free, which is left to a connection with none open (a client's own, always let
// open one, which the host refuses if no handler is free). Shares are reckoned as calls are opened,
// so they may add up to more than the handlers while the number of busy connections changes.
enum class CallRoom {
  kOpens,        // the call goes on to gRPC
  kAtShare,      // held: the connection has its share open
  kLastHandler,  // held: only the last handler is free, and the connection has calls open
};
// `handlers`: the calls the host serves at once (0: no bound); `open`: the calls open on the asking
// connection (opened by its client, not yet done in the host); `open_everywhere`: on every
// connection, its own included; `others_busy`: the other connections with calls open.
CallRoom RoomForCall(int64_t handlers, int64_t open, int64_t open_everywhere, int64_t others_busy);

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
// opens as gRPC 1.51 opens them, and finds the frame where the client breaks a rule of HTTP/2 that
// gRPC does not hold it to, or passes a bound on what it may make gRPC answer, queue or keep; the
// relay closes the connection there, that frame and all after it kept from gRPC.
//
// Frame by frame, what gRPC 1.51's server does with what a client sends, what that costs, and what
// is let through (the bounds are per connection; "calls" are those opened so far):
//
// - HEADERS on an odd stream above the last opened: opens a call (its stream, its metadata, a
//   handler in the host). Counted in opened(); the relay holds the connection at its share.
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
// - RST_STREAM: ends the stream's call (done in the host, which counts it) or, on a stream gRPC no
//   longer has, nothing. Streams reset and opened again at once are held by the call count; besides,
//   at most kResets.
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
//   around it (the frame's header and padding among them) it holds until the message is whole. So
//   the counter follows the messages of each stream the client may still send on (opened, and
//   ended neither by the client's END_STREAM, nor by a RST_STREAM either way, nor by gRPC's
//   trailers), taking their prefixes from the DATA payloads: a message in more frames than
//   kMessageFramesFree and one for each kMessageBytesPerFrame of its bytes before that frame is
//   closed; a message made whole leaves nothing, so small messages each in a frame of its own cost
//   nothing here. With no payload and no END_STREAM it does nothing but cost a read, as does a
//   HEADERS or CONTINUATION frame with no payload that does not end its block: at most
//   kEmptyFramesInARow such frames one after the other (a DATA, HEADERS or CONTINUATION frame with a
//   payload or an end ends the run). What gRPC reads and lets go (frames of unknown types, DATA on
//   streams with no call) is not counted against a message: a client that sends much of it between
//   the frames of a message makes gRPC hold it with their read buffers until the message is whole
//   or the host's memory quota ends calls, when gRPC also closes connections that are idle.
// - GOAWAY, ACKs of gRPC's own PINGs and SETTINGS, frames of unknown types: noted or skipped, nothing
//   kept beyond the frame. Let through.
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
  };

  // The bounds of the table above. gRPC's clients (C++, and Python's grpcio on the same core) have
  // one PING in flight at a time, their keepalive and bandwidth probes sharing it, send a SETTINGS
  // only once the last is acknowledged, reset a stream at most once, send no PRIORITY, no empty frame
  // that ends nothing, and a WINDOW_UPDATE for a stream and one for the connection at most as they
  // take a DATA frame, besides a few of their own at the start; other HTTP/2 clients send a few
  // PRIORITY frames at the start. Each figure is many times that. Their messages go in DATA frames of
  // the peer's greatest frame size (16 KiB from gRPC), shorter only at a message's end or where the
  // window runs short, which gRPC's server grows again once half of it is used; a client that writes
  // a message's prefix in a frame of its own takes one frame more. Sixteen frames free and then one a
  // KiB is many times that too, and holds what gRPC keeps of a message beyond its bytes (a slice and
  // a frame header each frame) to under 1 KiB and 4 in 100 of its bytes. (Padding earns a frame
  // nothing; gRPC 1.51 takes no padded DATA, and resets its stream.)
  static constexpr size_t kHeaderBlockBytes = 32 * 1024;
  static constexpr int64_t kPingsUnanswered = 32;
  static constexpr int64_t kSettingsUnanswered = 8;
  static constexpr FrameAllowance kResets{.base = 64, .per_call = 2};
  static constexpr FrameAllowance kPriorities{.base = 100, .per_call = 10};
  static constexpr FrameAllowance kWindowUpdates{.base = 64, .per_call = 4, .per_data_sent = 4};
  static constexpr int kEmptyFramesInARow = 8;
  static constexpr int64_t kMessageFramesFree = 16;
  static constexpr int64_t kMessageBytesPerFrame = 1024;

  // How many of the client's `bytes` may go on to gRPC: all of them; or those before the header of
  // a HEADERS frame that would open a call while `may_open` says no (before the rest of that header
  // when its first bytes came in an earlier piece), to be given again, first, with those that follow;
  // or those before the header of the frame that breaks a rule, and fault() says which (nothing
  // passes after it). Each call it lets open counts in opened().
  template <typename MayOpen>
  size_t Pass(const uint8_t* bytes, size_t size, MayOpen&& may_open);
  // gRPC's bytes to its client, as they are read; never held.
  void Answered(const uint8_t* bytes, size_t size);

  int64_t opened() const { return opened_; }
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
    int64_t frames = 0;    // the DATA frames that carried its bytes, or came since the last one was whole
    uint64_t bytes = 0;    // its bytes so far, its prefix's included
    uint64_t length = 0;   // what its prefix declares (as much of it as has come)
    bool Whole() const { return bytes == kGrpcPrefix + length; }
  };
  static constexpr uint64_t kGrpcPrefix = 5;
  enum class Step { kPasses, kOpens, kBreaks };
  // What `frame` of the client's does, read against all before it (without taking it).
  Step Judge(const Frame& frame, Fault& fault) const;
  // Takes `frame` as passed.
  void Take(const Frame& frame, Step step);
  // The message of `stream` under way; nullptr if the client may no longer send on it.
  Message* MessageOf(uint32_t stream);
  const Message* MessageOf(uint32_t stream) const;
  void Drop(uint32_t stream);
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

class Relay {
 public:
  // Each direction's buffer of one connection.
  static constexpr size_t kBufferBytes = 16 * 1024;
  // The longest a connection is held at its share of calls with none of them done before it is
  // shut down: its client keeps calls open that it does not end (their requests held back behind
  // the calls it is not let open, or never sent).
  static constexpr Clock::duration kHeldLongest = std::chrono::seconds(2);

  // `handlers`: the calls the host serves at once, which connections share (RoomForCall; 0: no
  // bound). `held_too_long` is called on the relay's thread with the gate
  // of each connection held past kHeldLongest, which the relay then closes.
  static support::Result<std::unique_ptr<Relay>> Start(
      int64_t handlers, std::function<void(const CallGate&)> held_too_long);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The eventfd that gates' Done writes to.
  const std::shared_ptr<const support::UniqueFd>& wake() const { return wake_; }
  // Carries the bytes between `client` (a socket) and `relayed` (the relay's end of the pair whose
  // other end gRPC has) from now on; both are closed when either side ends, when the client breaks
  // a rule or a bound (StreamCounter), or at Stop.
  void Add(support::UniqueFd client, support::UniqueFd relayed, std::shared_ptr<CallGate> gate);
  // Closes every connection and ends the thread.
  void Stop();

 private:
  struct Buffer {
    std::array<uint8_t, kBufferBytes> bytes;
    size_t begin = 0;   // the first not yet written
    size_t passed = 0;  // the end of what may be written (client to gRPC: what the counter passed)
    size_t end = 0;     // the end of what has been read
  };
  // One side's socket, and what the system said of it and has not been used up.
  struct Side {
    support::UniqueFd fd;
    bool readable = false;
    bool writable = true;  // until a write is short: then told by EPOLLOUT, asked for only then
    bool asked_out = false;
    bool ended = false;  // read to its end
    // The peer has closed or failed: a read short of the room does not empty it, as its end is
    // still to be read and no edge is told for it again.
    bool hung_up = false;
  };
  struct Pipe {
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // Closes both sides, then tells the gate: the connection's descriptors are all given back.
    ~Pipe() {
      client.fd.Reset();
      relayed.fd.Reset();
      if (gate != nullptr) gate->MarkClosed();
    }

    uint64_t id = 0;
    Side client;
    Side relayed;
    std::unique_ptr<Buffer> up;    // client to gRPC
    std::unique_ptr<Buffer> down;  // gRPC to client
    StreamCounter counter;
    std::shared_ptr<CallGate> gate;
    bool up_shut = false;  // the client's end passed on
    // Held at its share of calls since then, with done_when_held of them done.
    std::optional<Clock::time_point> held_since;
    int64_t done_when_held = 0;
    // Held while every handler but one is taken (looked at again every kHeldLookAgain).
    bool waits_for_room = false;
    bool held() const { return held_since.has_value() || waits_for_room; }
    bool dead = false;
  };

  Relay(int64_t handlers, std::function<void(const CallGate&)> held_too_long)
      : handlers_(handlers), held_too_long_(std::move(held_too_long)) {}
  void Run();
  void TakeAdded();
  void Pump(Pipe& pipe, Clock::time_point now);
  // Moves what may go of `from`'s buffer to `to`; false when the pipe has failed.
  bool Read(Pipe& pipe, Side& side, Buffer& buffer);
  // Closes `pipe` for its client's fault, saying so when the warning is due.
  void CloseForFault(Pipe& pipe, Clock::time_point now);
  bool Write(Pipe& pipe, Side& side, Buffer& buffer);
  void Ask(Pipe& pipe, Side& side, bool out);
  // Makes room at the end of a full buffer of what has been written from it.
  static void Compact(Buffer& buffer);
  // The calls open on every connection, and the other connections than `asking` with calls open.
  struct Load {
    int64_t open = 0;
    int64_t others_busy = 0;
  };
  Load LoadFor(const Pipe& asking) const;

  const int64_t handlers_;
  const std::function<void(const CallGate&)> held_too_long_;
  support::UniqueFd epoll_;
  std::shared_ptr<const support::UniqueFd> wake_;
  std::optional<std::thread> thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pipe>> added_;  // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  // The relay thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Pipe>> pipes_;
  support::log::LinePace fault_pace_;  // of the warning that a connection is closed for its client's fault
  uint64_t next_id_ = 1;               // guarded by mu_
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_RELAY_H_
