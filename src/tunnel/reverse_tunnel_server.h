// ReverseTunnelServer: serves registered services to the peer this process dialled. Register
// services on it as on any registrar, then call Serve: it opens OpenReverseTunnel on the gateway's
// TunnelService and serves the calls that the gateway opens inside that one stream until the
// stream ends.

#ifndef SYSSERVD_TUNNEL_REVERSE_TUNNEL_SERVER_H_
#define SYSSERVD_TUNNEL_REVERSE_TUNNEL_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "rpc/context.h"
#include "rpc/metadata.h"
#include "rpc/service.h"
#include "rpc/service_table.h"
#include "support/budget.h"
#include "tunnel/served.h"
#include "tunnel/tunnel_stream.h"

namespace tunnel {

// Held by shared_ptr (its tunnels refer to it weakly). Register before serving; Serve, Stop and
// GracefulStop are thread-safe. Carried calls' handlers keep what they use alive, so the server may
// be destroyed while some still run.
class ReverseTunnelServer : public rpc::ServiceRegistrar,
                            public std::enable_shared_from_this<ReverseTunnelServer> {
 public:
  // The calls one tunnel serves at once, by default. This bounds their number, and with it the
  // memory they hold (some 25 MB at most); what they cost in threads is bounded by
  // `Options::tasks`. The robot's own use is a few dozen calls, and a burst of 1000 is served.
  static constexpr int kMaxOpenCalls = 2048;

  struct Options {
    bool disable_flow_control = false;  // offer REVISION_ZERO alone
    int max_open_calls = kMaxOpenCalls;  // calls one tunnel serves at once; more are refused (code 8)
    // A tunnel whose gateway leaves a frame unwritten this long, or its response headers unsent
    // about this long, is ended (see OpenReverseTunnel).
    std::chrono::milliseconds stall_timeout = kStallTimeout;
    // The tasks every call's handler thread is taken from, one per call while it counts (shared
    // with what else the process's peers may hold); none: calls are bounded by their number alone.
    std::shared_ptr<support::Budget> tasks = nullptr;
  };
  explicit ReverseTunnelServer(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub)
      : ReverseTunnelServer(std::move(stub), Options()) {}
  ReverseTunnelServer(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub, Options options);
  ~ReverseTunnelServer() override;

  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<rpc::Service> implementation) override;
  std::map<std::string, rpc::ServiceInfo> GetServiceInfo() const override;

  // Opens one tunnel, with `metadata` and "revtunnel-negotiate: on" as its request metadata, and
  // serves it until it ends. Gives OK when the gateway ended the tunnel normally, else why it
  // ended; `served` (optional) is told what became of the tunnel. Several Serve calls may run at
  // once, each with a tunnel of its own.
  Status Serve(const std::shared_ptr<rpc::Context>& context, const rpc::Metadata& metadata,
               Served* served = nullptr);
  // Serves a tunnel stream that is already open (Serve's second half).
  Status ServeStream(const std::shared_ptr<rpc::Context>& context, std::shared_ptr<TunnelStream> stream,
                     const rpc::Metadata& gateway_headers, Served* served = nullptr);

  // Closes the server at once (no frame is sent on any tunnel afterwards) and waits for every
  // Serve to return; each returns when its gateway ends the tunnel.
  void Stop();
  // Refuses new calls with "server is shutting down" and waits for every Serve to return.
  void GracefulStop();
  // Whether Stop or GracefulStop has begun: new calls are refused from then on.
  bool IsClosing() const;

 private:
  enum class State { kActive, kClosing, kClosed };
  void WaitForServes(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;
  Options options_;
  std::shared_ptr<rpc::ServiceTable> services_ = std::make_shared<rpc::ServiceTable>();

  mutable std::mutex mu_;                           // guards the members below
  std::condition_variable serves_done_;
  State state_ = State::kActive;
  std::set<std::shared_ptr<TunnelStream>> instances_;  // tunnels being served
  int serving_ = 0;                                 // running Serve calls
};

}  // namespace tunnel

#endif  // SYSSERVD_TUNNEL_REVERSE_TUNNEL_SERVER_H_
