// Flow control of one carried call: a sender that cuts response messages into chunks and, under
// REVISION_ONE, spends the window the gateway grants; a receiver that queues request-data frames
// until the handler takes them and, under REVISION_ONE, grants the gateway more as it does.

#ifndef SYSSERVD_TUNNEL_FLOW_CONTROL_H_
#define SYSSERVD_TUNNEL_FLOW_CONTROL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "revtunnel/v1/tunnel.pb.h"
#include "rpc/context.h"
#include "support/status.h"

namespace tunnel {

using support::Status;
using Frame = revtunnel::v1::ClientToServer;

inline constexpr uint32_t kChunkSize = 16384;
inline constexpr uint32_t kInitialWindowSize = 65536;  // the receive window granted per call
inline constexpr uint64_t kMaxMessageSize = 4294967295;

// "flow control window exceeded" (code 8).
Status WindowExceeded();
// "serialized message is too large: N bytes > maximum 4294967295 bytes" (code 8), or OK.
Status CheckMessageSize(uint64_t size);

// Sends one chunk of a message: the bytes, the message's total size, whether it is the first, and
// whether the sender sends the next chunk right after it, without waiting for window.
using SendChunk = std::function<Status(std::string_view chunk, uint32_t total, bool first, bool more_follows)>;

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends every chunk of `message`, in order; one message at a time.
  virtual Status Send(std::string_view message) = 0;
  // The gateway grants `n` more bytes (REVISION_ONE); never blocks.
  virtual void UpdateWindow(uint32_t n) = 0;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Queues a request_message or more_request_data frame; an error finishes the call.
  virtual Status Accept(Frame frame) = 0;
  // The next frame, waiting for one; nullopt once no frame will come. `still_missing` is how many
  // payload bytes the reader still needs to complete the message it is reading (0 between
  // messages): a frame that leaves some missing, with more payload queued behind it, is followed at
  // once by the reader taking that too.
  virtual std::optional<Frame> Dequeue(uint64_t still_missing) = 0;
  // The request direction ended: queued frames still drain, later ones are dropped.
  virtual void Close() = 0;
  // The call's context ended: nothing more is handed out.
  virtual void Cancel() = 0;
};

// REVISION_ONE: chunks no larger than the window; waits for window, or for `context` to end.
std::unique_ptr<Sender> NewWindowedSender(std::shared_ptr<rpc::Context> context, SendChunk send,
                                          uint32_t initial_window);
// REVISION_ZERO: chunks only.
std::unique_ptr<Sender> NewUnwindowedSender(SendChunk send);

// REVISION_ONE: holds up to the window of payload bytes; calls `grant` with each consumed frame's
// payload size (when above 0) after taking it from the queue, and whether another grant follows at
// once: the frame did not complete the message being read and the reader's next frame, with
// payload, is already queued.
using Grant = std::function<void(uint32_t n, bool next_follows)>;
std::unique_ptr<Receiver> NewWindowedReceiver(Grant grant);
// REVISION_ZERO: holds one frame; Accept waits while it is full.
std::unique_ptr<Receiver> NewUnwindowedReceiver();

// Payload bytes of a frame: the data of request_message or more_request_data, else 0.
size_t PayloadSize(const Frame& frame);

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_FLOW_CONTROL_H_
