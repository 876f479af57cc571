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
// does not come (the call half-closed or ended meanwhile), the held frame no longer matters to
// the peer and leaves with the tunnel's next write. Such a frame may be held for its sender, who
// goes on at once, as the transport holds a buffered write.
enum class Flush { kNow, kWithNext };

// Thread-safe.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // Sends one frame, after those handed over before it, and returns once it has been written (a
  // kWithNext frame: once it is held, see Flush). After CloseSend, or once the stream has failed,
  // sends nothing and gives the end-of-stream error.
  virtual Status Send(const revtunnel::v1::ServerToClient& frame, Flush flush = Flush::kNow) = 0;
  // Hands one frame over to go out after those handed over before it; the caller does not learn
  // whether it was written. Returns at once while the stream holds few enough such frames, else
  // once this one has been written.
  virtual void Post(revtunnel::v1::ServerToClient frame, Flush flush = Flush::kNow) { Send(frame, flush); }
  // The next frame; false when the stream has ended (see Finish for why).
  virtual bool Recv(revtunnel::v1::ClientToServer* frame) = 0;
  // Half-closes the sending side.
  virtual void CloseSend() = 0;
  // Ends the stream from this side; a waiting Recv returns false.
  virtual void Cancel() = 0;
  // Once Recv has given false: OK when the gateway ended the stream normally, else why it ended.
  virtual Status Finish() = 0;
};

// How long the gateway may keep the robot waiting for its response headers, or leave a frame
// under way unwritten (it does not read the tunnel), before the robot ends the tunnel. A live link
// takes a frame in well under a second (a whole 64 KiB window moves in 50 ms at 1.3 MiB/s), and a
// dead one is found by the keepalive within 15 s; a minute without progress is a gateway that has
// wedged, and the tunnel loop dials it anew.
inline constexpr std::chrono::seconds kStallTimeout{60};

// The gRPC stream of OpenReverseTunnel, opened on `stub` with `metadata` as request metadata, once
// the gateway's response headers have come. A stream that ends before them (a gateway without the
// tunnel service, one that refuses the robot) was never opened: its status is the error, or the
// end-of-stream error when the gateway ended it normally. The stream is cancelled when `context`
// ends, and ended when a write makes no progress for `stall_timeout`; Finish then says so (code 14,
// "the tunnel gateway took no frame for <time>"). An idle stream, with nothing to write, is never
// ended for it. Headers that do not come within `stall_timeout` are an error ("the tunnel gateway
// sent no response headers within <time>"). No stream is given on an error.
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
