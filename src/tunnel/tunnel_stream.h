// TunnelStream: the one gRPC stream a reverse tunnel lives in, as the tunnel uses it. Sends and
// receives are each serialised, so frames never interleave.

#ifndef SYSSERVD_TUNNEL_TUNNEL_STREAM_H_
#define SYSSERVD_TUNNEL_TUNNEL_STREAM_H_

#include <chrono>
#include <memory>
#include <mutex>

#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/metadata.h"
#include "support/status.h"

namespace tunnel {

using support::Status;

// Whether a frame goes out at once or may wait in the transport for the frame that its sender
// hands over right after it (so that both leave in one write). kWithNext is used only where the
// same sender normally sends again without waiting for anything in between; where that next frame
// does not come (the call half-closed or ended meanwhile), the frame no longer matters to the peer
// and leaves with the tunnel's next write.
enum class Flush { kNow, kWithNext };

// Thread-safe.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // Sends one frame, after those handed over before it. Returns once the stream holds it, while
  // the frames it holds for senders that went on stay within its bound (64 KiB and 1,024 frames),
  // else once it has been written. A held frame whose write fails closes the sending side: the next
  // send gives the end-of-stream error, as every send does after CloseSend or once the stream has
  // failed, and Finish gives why the stream ended.
  virtual Status Send(const revtunnel::v1::ServerToClient& frame, Flush flush = Flush::kNow) = 0;
  // As Send, for a caller that does not learn whether the frame was written.
  virtual void Post(revtunnel::v1::ServerToClient frame, Flush flush = Flush::kNow) { Send(frame, flush); }
  // The next frame; false when the stream has ended (see Finish for why).
  virtual bool Recv(revtunnel::v1::ClientToServer* frame) = 0;
  // Half-closes the sending side, after every frame handed over before; returns once written.
  virtual void CloseSend() = 0;
  // Ends the stream from this side; a waiting Recv returns false.
  virtual void Cancel() = 0;
  // Once Recv has given false: OK when the gateway ended the stream normally, else why it ended.
  virtual Status Finish() = 0;
};

// How long the gateway may leave a frame under way unwritten (it does not read the tunnel), or
// about how long it may keep the robot waiting for its response headers, before the robot ends the
// tunnel. A live link takes a frame in well under a second (a whole 64 KiB window moves in 50 ms at
// 1.3 MiB/s), and a dead one is found by the keepalive within 15 s; a minute without progress is a
// gateway that has wedged, and the tunnel loop dials it anew.
inline constexpr std::chrono::seconds kStallTimeout{60};

// The wait for a tunnel's response headers is the stall time moved by a random part of up to this
// much of it either way, drawn for each tunnel: the robots of a fleet that dial a wedged gateway
// together, which takes their tunnels and never answers, leave it apart (after 48 to 72 s) rather
// than all at once, and so do not dial it again together. A write's stall needs none: it begins
// when the robot writes, not when the fleet dials.
inline constexpr double kHeadersWaitJitter = 0.2;

// A wait for a tunnel's response headers, drawn around `stall_timeout` as above. Thread-safe.
std::chrono::milliseconds HeadersWait(std::chrono::milliseconds stall_timeout);

// The gRPC stream of OpenReverseTunnel, opened on `stub` with `metadata` as request metadata, once
// the gateway's response headers have come. A stream that ends before them (a gateway without the
// tunnel service, one that refuses the robot) was never opened: its status is the error, or the
// end-of-stream error when the gateway ended it normally. The stream is cancelled when `context`
// ends, and ended when a write makes no progress for `stall_timeout`; Finish then says so (code 14,
// "the tunnel gateway took no frame for <time>"). An idle stream, with nothing to write, is never
// ended for it. Headers that do not come within a wait drawn around `stall_timeout` (HeadersWait)
// are an error that names the stall time, the same whatever was drawn, so that the tunnel loop
// logs it once however often it comes ("the tunnel gateway sent no response headers within about
// <time>"). No stream is given on an error.
//
// The watch sees only the write under way. The bytes of a frame sent with Flush::kWithNext (and of
// every frame written while more wait behind it, which all go with gRPC's buffer hint) wait in
// gRPC's buffer once their write has ended, outside the watch and outside the stream's bound of
// held frames, until a write without the hint carries them; the stall of that write is watched.
struct OpenedTunnel {
  std::shared_ptr<TunnelStream> stream;
  rpc::Metadata gateway_headers;
};
support::Result<OpenedTunnel> OpenReverseTunnel(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub,
                                                const std::shared_ptr<rpc::Context>& context,
                                                const rpc::Metadata& metadata,
                                                std::chrono::milliseconds stall_timeout = kStallTimeout);

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_TUNNEL_STREAM_H_
