// Relay: carries the bytes of every connection a GrpcServerHost takes between its client and gRPC,
// and holds a connection's bytes back while it has as many calls open as it may.
//
// gRPC 1.51 reads a connection as fast as its client writes, parses every call it opens and keeps
// them all queued until it can hand them over, without a bound: a client that opens calls back to
// back takes memory without end, however soon the host ends those it sees. So gRPC is given one end
// of a socket pair instead of the client's socket, and the relay carries the bytes between the
// client's socket and the other end. Client to gRPC it reads the HTTP/2 frame headers after the
// connection preface and counts each HEADERS frame that opens a new stream; a connection with as
// many calls open (opened by its client, not yet done in the host) as its share of the host's
// handlers is not read further, and its client's writes stall in its own socket (TCP's flow
// control): gRPC holds nothing more for it until one of its calls is done. A connection held so
// with none of its calls done for kHeldLongest is shut down through the connection table. Shares
// are reckoned as calls are opened, so they may add up to more than the handlers while the number
// of busy connections changes: besides its share, a connection with calls open may open another
// only while two handlers or more are free, so that the last is left to a connection with none
// open (a client's own), which may always open one (the host refuses it if no handler is free).
//
// One thread for all connections, reading and writing each side only when the system says it is
// ready (epoll, edge-triggered), with two buffers of kBufferBytes for each connection.

#ifndef SYSSERVD_RPC_RELAY_H_
#define SYSSERVD_RPC_RELAY_H_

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
#include "support/status.h"

namespace rpc {

// Counts the calls a client's bytes open on an HTTP/2 connection: after the 24-byte preface, each
// HEADERS frame on a stream above every stream seen before. Fed the bytes in order, in pieces cut
// anywhere.
class StreamCounter {
 public:
  // How many bytes of `bytes` may go on to gRPC: all of them, or those before the header of a
  // HEADERS frame that would open a call while `may_open` says no (before the rest of that header
  // when its first bytes came in an earlier piece). The bytes held back are to be given again,
  // first, with those that follow. Each call it lets open counts in opened().
  template <typename MayOpen>
  size_t Pass(const uint8_t* bytes, size_t size, MayOpen&& may_open);
  int64_t opened() const { return opened_; }

 private:
  static constexpr size_t kPreface = 24;
  static constexpr size_t kFrameHeader = 9;
  size_t preface_left_ = kPreface;
  size_t payload_left_ = 0;
  std::array<uint8_t, kFrameHeader> header_{};
  size_t header_have_ = 0;
  uint32_t last_stream_ = 0;
  int64_t opened_ = 0;
};

template <typename MayOpen>
size_t StreamCounter::Pass(const uint8_t* bytes, size_t size, MayOpen&& may_open) {
  size_t passed = 0;
  while (passed < size) {
    const size_t left = size - passed;
    if (preface_left_ > 0 || payload_left_ > 0) {
      size_t& skipping = preface_left_ > 0 ? preface_left_ : payload_left_;
      const size_t taken = std::min(skipping, left);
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
    const uint32_t stream = ((uint32_t{header[5]} & 0x7f) << 24) | (uint32_t{header[6]} << 16) |
                            (uint32_t{header[7]} << 8) | uint32_t{header[8]};
    constexpr uint8_t kHeaders = 0x1;
    if (header[3] == kHeaders && stream > last_stream_) {
      if (!may_open()) return passed;
      last_stream_ = stream;
      opened_++;
    }
    payload_left_ = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | size_t{header[2]};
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

  // `handlers`: the calls the host serves at once; a connection may have open its share of them:
  // handlers / (connections with calls open besides it + 2), at least 1, so that a connection of
  // its own always finds some free. `held_too_long` is called on the relay's thread with the gate
  // of each connection held past kHeldLongest, which the relay then closes.
  static support::Result<std::unique_ptr<Relay>> Start(
      int64_t handlers, std::function<void(const CallGate&)> held_too_long);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The eventfd that gates' Done writes to.
  const std::shared_ptr<const support::UniqueFd>& wake() const { return wake_; }
  // Carries the bytes between `client` (a socket) and `relayed` (the relay's end of the pair whose
  // other end gRPC has) from now on; both are closed when either side ends, or at Stop.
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
  bool Write(Pipe& pipe, Side& side, Buffer& buffer);
  void Ask(Pipe& pipe, Side& side, bool out);
  // Makes room at the end of a full buffer of what has been written from it.
  static void Compact(Buffer& buffer);
  // The calls open on every connection, and the share of them `asking` may have open: the
  // handlers shared by the connections that have calls open besides it, itself, and one more that
  // may come.
  struct Load {
    int64_t open = 0;
    int64_t share = 0;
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
  uint64_t next_id_ = 1;  // guarded by mu_
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_RELAY_H_
