// Tunnel: one served reverse tunnel. The thread that runs ServeLoop reads every frame of the
// stream, opens and refuses carried calls and hands each other frame to its call.

#ifndef SYSSERVD_TUNNEL_TUNNEL_H_
#define SYSSERVD_TUNNEL_TUNNEL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "rpc/context.h"
#include "rpc/service_table.h"
#include "tunnel/carried_call.h"
#include "tunnel/tunnel_stream.h"

namespace tunnel {

// The deadline a "grpc-timeout" request header sets: the last value under that exact key, a
// decimal number and one unit letter (H, M, S, m, u, n). None when absent or malformed; a product
// beyond the 64-bit nanosecond range saturates.
std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const rpc::Metadata& headers);

// Shared by the serving thread and every carried call's handler thread, which may outlive it.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  struct Options {
    bool flow_control = true;  // offer REVISION_ONE in the settings frame
  };
  Tunnel(std::shared_ptr<TunnelStream> stream, std::shared_ptr<const rpc::ServiceTable> services,
         bool client_accepts_settings, Options options, std::function<bool()> is_closing);

  // Serves until the stream ends; gives why it ended (OK when the gateway closed it). Every
  // carried call's context has ended when it returns.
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
  // Drops the table entry of `call`'s id, unless a newer call holds the id now.
  void RemoveStream(const CarriedCall* call);

 private:
  struct Created {
    bool end_tunnel = false;        // with `error`
    Status error;
    std::optional<Status> refusal;  // the call is refused with this status
  };
  Created CreateStream(int64_t id, const revtunnel::v1::NewStream& request);
  std::shared_ptr<CarriedCall> FindStream(int64_t id);
  void SendInBackground(revtunnel::v1::ServerToClient frame);

  const std::shared_ptr<TunnelStream> stream_;
  const std::shared_ptr<const rpc::ServiceTable> services_;
  const bool client_accepts_settings_;
  const Options options_;
  const std::function<bool()> is_closing_;
  std::shared_ptr<rpc::Context> context_;  // the tunnel's; parent of every call's

  std::shared_mutex streams_mu_;
  std::unordered_map<int64_t, std::shared_ptr<CarriedCall>> streams_;  // the open calls
};

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_TUNNEL_H_
