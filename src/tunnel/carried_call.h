// CarriedCall: one gRPC call that the gateway opened inside the tunnel, as its handler sees it
// (an rpc::ServerStream) and as the tunnel feeds it (frames in, frames out).

#ifndef SYSSERVD_TUNNEL_CARRIED_CALL_H_
#define SYSSERVD_TUNNEL_CARRIED_CALL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "revtunnel/v1/tunnel.pb.h"
#include "rpc/call.h"
#include "rpc/service_table.h"
#include "support/budget.h"
#include "tunnel/flow_control.h"
#include "tunnel/tunnel_stream.h"

namespace tunnel {

class Tunnel;

// Done once every frame of one call (or refusal) on a stream id has been handed to the tunnel
// stream, or can no longer be; the next call on the id waits for it before its first frame. A
// refusal sent on the id while its call is still open (a gateway at fault) is one more sender to
// wait for. Thread-safe.
class FramesOut {
 public:
  // One more sender on the id, besides the one this was made for. Only while that call is still
  // in the tunnel's table (and under the table's lock): it has not handed over its last frame
  // then, so nobody has been let through yet. Later, the latch could already have let the next
  // call on the id go ahead of the new sender.
  void AddSender();
  // One sender has handed over its last frame.
  void Sent();
  bool Done() const { return done_; }
  void Wait() const;
  // Waits unless `context` ends first; false then.
  bool Wait(const std::shared_ptr<rpc::Context>& context) const;

 private:
  std::atomic<bool> done_{false};  // read without the lock once set
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int senders_ = 1;                // still to hand over their last frame
};

// Shared by the tunnel (until the call is finished) and the call's handler thread. Holds its tunnel
// weakly: once the tunnel has been served to its end, a handler that is still running keeps neither
// the tunnel stream nor its connection alive, and its sends fail as at the stream's end.
class CarriedCall : public rpc::ServerStream,
                    public rpc::ResponseMetadata,
                    public std::enable_shared_from_this<CarriedCall> {
 public:
  struct Setup {
    std::shared_ptr<rpc::Context> context;  // ends with the call; child of the tunnel's
    std::shared_ptr<Tunnel> tunnel;        // held weakly by the call
    int64_t stream_id = 0;
    std::string method;                     // "pkg.Service/Method"
    rpc::Metadata request_headers;
    bool client_streams = false;
    bool server_streams = false;
    bool windowed = true;                   // REVISION_ONE
    uint32_t initial_send_window = 0;       // from new_stream
    std::shared_ptr<const FramesOut> previous;  // the call before on the id; null: none to wait for
    std::shared_ptr<FramesOut> frames_out;      // required: set once this call's last frame is out
    std::shared_ptr<std::atomic<int>> open_calls;  // counts this call while it exists (optional)
    support::Budget::Share task;                   // of its handler thread, held while it exists
  };
  explicit CarriedCall(Setup setup);
  ~CarriedCall() override;

  // On the tunnel's reading thread: one frame of this call.
  void AcceptClientFrame(revtunnel::v1::ClientToServer frame);
  // On the call's handler thread: runs the handler, then finishes the call.
  void Serve(const rpc::ServiceTable::Route& route);

  int64_t stream_id() const { return stream_id_; }
  // Once the call has ended, from Tunnel::EndStream, and once per call (only the first cause of the
  // end hands the closing frames over): builds the closing frames under the write lock, sends them
  // after every frame of the call before on the id, and marks frames_out_, which lets the next
  // call on the id go.
  void SendClosingFrames();

  // rpc::ServerStream
  rpc::CallContext& context() override { return call_context_; }
  Status SendMsg(const google::protobuf::Message& message) override;
  Status RecvMsg(google::protobuf::Message* message) override;

  // rpc::ResponseMetadata
  Status SetHeader(const rpc::Metadata& headers) override { return GatherHeaders(headers, false); }
  Status SendHeader(const rpc::Metadata& headers) override { return GatherHeaders(headers, true); }
  Status SetTrailer(const rpc::Metadata& trailers) override;

 private:
  struct Read {
    std::string message;
    bool reading_side_only = true;  // false: a protocol fault that finishes the call
    Status error;
  };
  Read ReadMessage();
  Read ReadMessageLocked();
  // What a send gives once the call has ended.
  Status FinishedError() const;
  Status GatherHeaders(const rpc::Metadata& headers, bool send_now);
  Status SendHeadersLocked();
  // The frame of the gathered headers; they count as sent from then on.
  revtunnel::v1::ServerToClient TakeHeadersLocked();
  Status SendChunk(std::string_view chunk, uint32_t total, bool first, bool more_follows);
  // On the reader's thread, from inside ReadMessageLocked.
  void GrantWindow(uint32_t n, bool next_follows);
  // Sends one frame on the tunnel, once the call before on the id has sent its last (the call's
  // error when it ends first); the end-of-stream error once the tunnel is gone.
  Status SendFrame(const revtunnel::v1::ServerToClient& frame, Flush flush = Flush::kNow);
  // Ends the call with `result`: context, request direction, then its id and closing frames
  // (Tunnel::EndStream). Unless `may_wait_for_writes`, the closing frames are left to the tunnel's
  // sending thread, so that it does not wait for the writing side (a handler may hold the write
  // lock while the tunnel does not take its message). Once the sending thread has closed (the
  // tunnel has been served to its end) they are sent on the caller's thread all the same, under
  // the write lock: no reading thread is left then that must not wait. Only the first cause hands
  // the closing frames over: a handler that returns after a cancel does not wait to write frames
  // that the sending thread has in hand already.
  void FinishStream(const Status& result, bool may_wait_for_writes);
  void HalfClose(const Status& why);

  const std::shared_ptr<rpc::Context> context_;
  const std::weak_ptr<Tunnel> tunnel_;
  const int64_t stream_id_;
  const bool client_streams_;
  const bool server_streams_;
  const std::shared_ptr<const FramesOut> previous_;
  const std::shared_ptr<FramesOut> frames_out_;
  const std::shared_ptr<std::atomic<int>> open_calls_;
  const support::Budget::Share task_;  // given back when the call goes
  rpc::CallContext call_context_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;

  std::atomic<bool> half_closed_{false};  // the request direction has ended
  std::mutex half_close_mu_;
  Status half_close_error_;               // why it ended; set once

  std::mutex finish_mu_;
  std::optional<Status> finish_reason_;   // why the call ended; the first cause only
  std::atomic<bool> finished_{false};     // finish_reason_ is set: no more messages or trailers

  std::mutex read_mu_;                    // one read at a time
  std::optional<Read> read_error_;        // every read after a failure gives it again

  std::mutex grant_mu_;                   // a window update and the close_stream: one at a time
  bool grants_ended_ = false;             // the close_stream is going out: no update may follow it

  std::mutex write_mu_;                   // guards the members below
  uint32_t num_sent_ = 0;
  rpc::Metadata headers_;
  rpc::Metadata trailers_;
  bool sent_headers_ = false;
  bool closed_ = false;
};

// rpc::Metadata and the tunnel's Metadata message, keys as sent.
rpc::Metadata FromWire(const revtunnel::v1::Metadata& md);
revtunnel::v1::Metadata ToWire(const rpc::Metadata& md);

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_CARRIED_CALL_H_
