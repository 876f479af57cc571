// Tunnel: one served reverse tunnel. The thread that runs ServeLoop reads every frame of the
// stream, opens and refuses carried calls and hands each other frame to its call.

#ifndef SYSSERVD_TUNNEL_TUNNEL_H_
#define SYSSERVD_TUNNEL_TUNNEL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "rpc/context.h"
#include "rpc/service_table.h"
#include "support/budget.h"
#include "tunnel/carried_call.h"
#include "tunnel/reverse_tunnel_server.h"
#include "tunnel/tunnel_stream.h"

namespace tunnel {

// The deadline a "grpc-timeout" request header sets: the last value under that exact key, a
// decimal number and one unit letter (H, M, S, m, u, n). None when absent or malformed; a product
// beyond the 64-bit nanosecond range saturates.
std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const rpc::Metadata& headers);

// Shared by the serving thread and every carried call's handler thread, which may outlive it.
//
// Stream ids: a call is finished (and its id free for a new call) as soon as it ends, but its
// closing frames may still be waiting for a write of its handler. Every call and every refusal on
// an id therefore waits for the one before it on that id to hand over its last frame before it
// sends its own first one, so that the gateway sees each call's frames, close_stream included,
// before any frame of the next call on the id.
//
// Bounds: a gateway that opens calls without end, or stops reading, gets at most
// `Options::max_open_calls` calls served at once, each holding one task of `Options::tasks` (more
// are refused with code 8), and at most kMaxQueuedSends frames queued for the sending thread by the
// reading thread, which then waits for room: the gateway's frames wait in the transport instead.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // The sends of refusals and of the closing frames of calls that the reading thread finished
  // that may wait for the sending thread; beyond it the reading thread waits for room.
  static constexpr size_t kMaxQueuedSends = 1024;

  struct Options {
    bool flow_control = true;  // offer REVISION_ONE in the settings frame
    // Calls served at once (a call counts until it is destroyed).
    int max_open_calls = ReverseTunnelServer::kMaxOpenCalls;
    // Each call takes one task from here for its handler thread and holds it while it counts;
    // none: calls are bounded by their number alone.
    std::shared_ptr<support::Budget> tasks = nullptr;
  };
  Tunnel(std::shared_ptr<TunnelStream> stream, std::shared_ptr<const rpc::ServiceTable> services,
         bool client_accepts_settings, Options options, std::function<bool()> is_closing);

  // Serves until the stream ends; gives why it ended (OK when the gateway closed it). Every
  // carried call's context has ended when it returns, and every frame handed to the sending
  // thread has gone out or failed.
  Status ServeLoop(const std::shared_ptr<rpc::Context>& parent);

  // Sends one frame; frames never interleave.
  Status Send(const revtunnel::v1::ServerToClient& frame, Flush flush = Flush::kNow) {
    return stream_->Send(frame, flush);
  }
  // Hands one frame over to go out after those sent before it, without learning whether it was
  // written (see TunnelStream::Post).
  void Post(revtunnel::v1::ServerToClient frame, Flush flush = Flush::kNow) {
    stream_->Post(std::move(frame), flush);
  }
  // `call` has ended: frees its id and sends its closing frames, on the caller's thread when it
  // `may_wait_for_writes` (the call's write lock) or once the sending thread has closed, on the
  // sending thread otherwise. A gateway may open the id again the moment it reads the id's
  // close_stream, so whatever ended the call, the id is free before that frame can leave.
  void EndStream(const std::shared_ptr<CarriedCall>& call, bool may_wait_for_writes);
  // Runs `send` on the tunnel's sending thread, after every send handed over before it. Once the
  // tunnel has been served to its end it runs on the caller's thread: no reading thread is left
  // that must not wait.
  void SendInOrder(std::function<void()> send);
  // What `out` (of a call or refusal on `id`) waited for has been sent: unless another sender was
  // added to it, the id no longer holds up a later call.
  void ForgetFramesOut(int64_t id, const std::shared_ptr<FramesOut>& out);
  // Whether the tunnel has carried a call: one that the gateway opened was handed to its handler
  // (refused ones do not count). Thread-safe.
  bool carried() const { return carried_.load(std::memory_order_relaxed); }

 private:
  class SendingThread;
  // Opens the call that `request` asks for on `id`, or refuses it; gives the fault that ends the
  // tunnel when the id is open already.
  std::optional<Status> CreateStream(int64_t id, const revtunnel::v1::NewStream& request);
  // Refuses a new call on `id` for a reason that does not depend on the id.
  void Refuse(int64_t id, const Status& why);
  // Sends the refusal after `previous` (when given), then marks it sent on `frames_out`.
  void SendRefusal(int64_t id, const Status& why, std::shared_ptr<const FramesOut> previous,
                   std::shared_ptr<FramesOut> frames_out);
  // Takes the id's turn for a new call or refusal: gives what the one before it on the id is to
  // set (null when there is none left to wait for) and records `mine` as the one to wait for next.
  std::shared_ptr<const FramesOut> TakeTurnLocked(int64_t id,
                                                  const std::shared_ptr<FramesOut>& mine);
  std::shared_ptr<CarriedCall> FindStream(int64_t id);
  // Ends the tunnel from this side and waits for the stream to end.
  void Abandon();

  const std::shared_ptr<TunnelStream> stream_;
  const std::shared_ptr<const rpc::ServiceTable> services_;
  const bool client_accepts_settings_;
  const Options options_;
  const std::function<bool()> is_closing_;
  std::shared_ptr<rpc::Context> context_;  // the tunnel's; parent of every call's
  std::shared_ptr<SendingThread> sending_;  // the frames that the reading thread must not wait for
  // Calls made and not yet destroyed: a call goes once its handler has returned and its closing
  // frames are out. Shared with the calls, which may outlive the tunnel.
  const std::shared_ptr<std::atomic<int>> open_calls_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> carried_{false};  // set by the reading thread once it hands a call over

  std::shared_mutex streams_mu_;                                       // guards the two tables
  std::unordered_map<int64_t, std::shared_ptr<CarriedCall>> streams_;  // the open calls
  // Per id, the newest call or refusal on it that has not handed over its last frame yet.
  std::unordered_map<int64_t, std::shared_ptr<FramesOut>> frames_out_;
};

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_TUNNEL_H_
