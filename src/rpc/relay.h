// Relay: carries the bytes of every connection a GrpcServerHost takes between its client and gRPC,
// holds a connection's bytes back while it has as many calls open as it may, and closes one whose
// client breaks HTTP/2's rules or floods gRPC with frames it must answer, queue or keep.
//
// gRPC 1.51 reads a connection as fast as its client writes, parses every call it opens and keeps
// them all queued until it can hand them over, without a bound: a client that opens calls back to
// back takes memory without end, however soon the host ends those it sees (measured: call headers
// back to back on one connection took the daemon past 4 GB within 45 s; HTTP/2's own bound on a
// connection's streams binds only a client that keeps it). So gRPC is given one end
// of a socket pair instead of the client's socket, and the relay carries the bytes between the
// client's socket and the other end. Client to gRPC it reads the HTTP/2 frames after the connection
// preface (StreamCounter, stream_counter.h) and counts each HEADERS frame that opens a new stream; a
// connection with as many calls open as its share of the host's handlers (RoomForCall) is not read
// further, and its client's writes stall in its own socket (TCP's flow control): gRPC holds nothing
// more for it until one of its calls is done, however long that takes. The frames gRPC 1.51 answers,
// queues or keeps without a bound of its own (header blocks continued without end, PINGs, SETTINGS,
// and the rest of StreamCounter's table) are bounded per connection; gRPC to client the relay reads
// the frame headers too, for the answers it counts against them and the calls they end. A
// connection past a bound, or whose client breaks a rule that gRPC does not hold it to, is closed at
// once, the frame that did it kept from gRPC, and that is said in a warning naming the client and
// the reason (at most one a minute, which says how many were left out). A client's end is passed on
// to gRPC once gRPC has been given all it sent before it; one that comes while bytes wait for gRPC
// closes the connection instead, as gRPC would cancel every call it set up for them.
//
// Measured against the daemon in a 1 GiB memory cgroup, 30 s floods of the data-sync port from raw
// HTTP/2 clients (calls of every kind on up to 8 connections, and every frame flood the table of
// StreamCounter bounds): peak RSS 26 to 67 MiB, never killed, a client on a connection of its own and
// the tunnel's pings answered throughout. Before the relay, call floods over 8 connections passed
// 1 GiB within seconds, a HEADERS on an even stream then calls took the daemon down in about 25 s, a
// header block without end within 8 s, and PINGs to 849 MiB or down.
//
// One thread for all connections, reading and writing each side only when the system says it is
// ready (epoll, edge-triggered), with two buffers of kBufferBytes for each connection.

#ifndef SYSSERVD_RPC_RELAY_H_
#define SYSSERVD_RPC_RELAY_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc/call_gate.h"
#include "rpc/context.h"
#include "rpc/stream_counter.h"
#include "support/files.h"
#include "support/log.h"
#include "support/status.h"

namespace rpc {

class Relay {
 public:
  // Each direction's buffer of one connection.
  static constexpr size_t kBufferBytes = 16 * 1024;

  // `handlers`: the calls the host serves at once, which connections share (RoomForCall; 0: no
  // bound).
  static support::Result<std::unique_ptr<Relay>> Start(int64_t handlers);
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
    // Held at its share of calls, or while every handler but one is taken (looked at again every
    // kHeldLookAgain, and as soon as one of its calls is done).
    bool held = false;
    bool dead = false;
  };

  explicit Relay(int64_t handlers) : handlers_(handlers) {}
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
  // The calls open on `pipe`'s connection (stream_counter.h).
  static int64_t OpenOn(const Pipe& pipe);
  // Of them, those in service: their request sent, or in a handler.
  static int64_t InServiceOn(const Pipe& pipe);
  // The calls in service on every connection, and the other connections than `asking` with calls
  // in service.
  struct Load {
    int64_t in_service = 0;
    int64_t others_busy = 0;
  };
  Load LoadFor(const Pipe& asking) const;

  const int64_t handlers_;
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
