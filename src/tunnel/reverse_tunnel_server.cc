#include "tunnel/reverse_tunnel_server.h"

#include "tunnel/tunnel.h"

namespace tunnel {

using support::Code;

namespace {

constexpr char kNegotiationHeader[] = "revtunnel-negotiate";

Status ShuttingDown() { return Status(Code::kUnavailable, "server is shutting down"); }

}  // namespace

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub,
                                         Options options)
    : stub_(std::move(stub)), options_(options) {}

ReverseTunnelServer::~ReverseTunnelServer() = default;

void ReverseTunnelServer::RegisterService(const rpc::ServiceDesc& desc,
                                          std::shared_ptr<rpc::Service> implementation) {
  services_->Register(desc, std::move(implementation));
}

std::map<std::string, rpc::ServiceInfo> ReverseTunnelServer::GetServiceInfo() const {
  return services_->Info();
}

Status ReverseTunnelServer::Serve(const std::shared_ptr<rpc::Context>& context,
                                  const rpc::Metadata& metadata, Served* served) {
  if (served != nullptr) *served = Served();
  rpc::Metadata outgoing = metadata;
  outgoing[kNegotiationHeader].push_back("on");
  support::Result<OpenedTunnel> opened = OpenReverseTunnel(stub_, context, outgoing, options_.stall_timeout);
  if (!opened.ok()) return opened.status();
  return ServeStream(context, opened->stream, opened->gateway_headers, served);
}

Status ReverseTunnelServer::ServeStream(const std::shared_ptr<rpc::Context>& context,
                                        std::shared_ptr<TunnelStream> stream,
                                        const rpc::Metadata& gateway_headers, Served* served) {
  if (served != nullptr) *served = Served();
  // Tunnels ask the server whether it is closing through a weak reference; without an owner every
  // call would be refused as if the server were shutting down.
  if (weak_from_this().expired()) {
    return Status(Code::kFailedPrecondition, "the tunnel server is not held by a shared_ptr");
  }
  auto negotiate = gateway_headers.find(kNegotiationHeader);
  bool accepts_settings = negotiate != gateway_headers.end() && !negotiate->second.empty() &&
                          negotiate->second.front() == "on";
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kActive) return ShuttingDown();
    serving_++;
    instances_.insert(stream);
  }
  const auto opened_at = std::chrono::steady_clock::now();
  if (served != nullptr) served->opened = true;
  // A server that has gone counts as closing.
  auto is_closing = [server = weak_from_this()] {
    std::shared_ptr<ReverseTunnelServer> alive = server.lock();
    return alive == nullptr || alive->IsClosing();
  };
  auto tunnel = std::make_shared<Tunnel>(stream, services_, accepts_settings,
                                         Tunnel::Options{.flow_control = !options_.disable_flow_control,
                                                         .max_open_calls = options_.max_open_calls,
                                                         .tasks = options_.tasks},
                                         is_closing);
  Status ended = tunnel->ServeLoop(context);
  if (served != nullptr) {
    served->carried = tunnel->carried();
    served->lasted = std::chrono::steady_clock::now() - opened_at;
  }

  std::lock_guard<std::mutex> lock(mu_);
  instances_.erase(stream);
  if (--serving_ == 0) serves_done_.notify_all();
  // A tunnel that ended because this server was stopped ended as asked.
  if (!ended.ok() && ended.code() == Code::kCancelled && !context->Done() && state_ == State::kClosed) {
    return Status();
  }
  return ended;
}

bool ReverseTunnelServer::IsClosing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ != State::kActive;
}

void ReverseTunnelServer::Stop() {
  // Half-closing may wait for a gateway that is slow to read: not under the lock, which every
  // tunnel's reading thread takes to learn whether new calls are refused.
  std::set<std::shared_ptr<TunnelStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kClosed) {
      state_ = State::kClosed;
      streams = instances_;
    }
  }
  for (const auto& stream : streams) stream->CloseSend();
  std::unique_lock<std::mutex> lock(mu_);
  WaitForServes(lock);
}

void ReverseTunnelServer::GracefulStop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == State::kActive) state_ = State::kClosing;
  WaitForServes(lock);
}

void ReverseTunnelServer::WaitForServes(std::unique_lock<std::mutex>& lock) {
  serves_done_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace tunnel
