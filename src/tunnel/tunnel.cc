#include "tunnel/tunnel.h"

#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "support/threads.h"

namespace tunnel {

using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Code;

std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const rpc::Metadata& headers) {
  auto found = headers.find("grpc-timeout");
  if (found == headers.end() || found->second.empty()) return std::nullopt;
  const std::string& value = found->second.back();
  if (value.size() < 2) return std::nullopt;
  std::string_view digits(value.data(), value.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  int64_t unit;
  switch (value.back()) {
    case 'H': unit = 3600000000000; break;
    case 'M': unit = 60000000000; break;
    case 'S': unit = 1000000000; break;
    case 'm': unit = 1000000; break;
    case 'u': unit = 1000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  int64_t nanos;
  if (__builtin_mul_overflow(number, unit, &nanos)) {
    nanos = number < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(nanos);
}

Tunnel::Tunnel(std::shared_ptr<TunnelStream> stream, std::shared_ptr<const rpc::ServiceTable> services,
               bool client_accepts_settings, Options options, std::function<bool()> is_closing)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      client_accepts_settings_(client_accepts_settings),
      options_(options),
      is_closing_(std::move(is_closing)) {}

Status Tunnel::ServeLoop(const std::shared_ptr<rpc::Context>& parent) {
  if (client_accepts_settings_) {
    ServerToClient settings;
    settings.set_stream_id(-1);
    settings.mutable_settings()->add_supported_protocol_revisions(revtunnel::v1::REVISION_ZERO);
    if (options_.flow_control) {
      settings.mutable_settings()->add_supported_protocol_revisions(revtunnel::v1::REVISION_ONE);
    }
    settings.mutable_settings()->set_initial_window_size(kInitialWindowSize);
    SendInBackground(std::move(settings));
  }
  context_ = rpc::Context::WithCancel(parent);

  Status ended;
  while (true) {
    ClientToServer frame;
    if (!stream_->Recv(&frame)) {
      ended = stream_->Finish();
      break;
    }
    if (frame.has_new_stream()) {
      Created created = CreateStream(frame.stream_id(), frame.new_stream());
      if (created.end_tunnel) {
        ended = created.error;
        stream_->Cancel();
        while (stream_->Recv(&frame)) {
        }
        stream_->Finish();
        break;
      }
      if (created.refusal) {
        ServerToClient refusal;
        refusal.set_stream_id(frame.stream_id());
        refusal.mutable_close_stream()->mutable_status()->set_code(static_cast<int32_t>(created.refusal->code()));
        refusal.mutable_close_stream()->mutable_status()->set_message(created.refusal->message());
        SendInBackground(std::move(refusal));
      }
      continue;
    }
    if (std::shared_ptr<CarriedCall> call = FindStream(frame.stream_id())) {
      call->AcceptClientFrame(std::move(frame));
    }
  }
  context_->Cancel();
  return ended;
}

Tunnel::Created Tunnel::CreateStream(int64_t id, const revtunnel::v1::NewStream& request) {
  if (is_closing_()) return {false, Status(), Status(Code::kUnavailable, "server is shutting down")};
  revtunnel::v1::ProtocolRevision revision = request.protocol_revision();
  if (revision != revtunnel::v1::REVISION_ZERO && revision != revtunnel::v1::REVISION_ONE) {
    return {false, Status(),
            Status(Code::kUnavailable, fmt::format("server does not support protocol revision {}",
                                                   static_cast<int>(revision)))};
  }

  std::unique_lock<std::shared_mutex> lock(streams_mu_);
  if (streams_.contains(id)) {
    return {true, Status::Error(fmt::format("cannot create stream ID {}: already exists", id)), {}};
  }
  std::string_view name = request.method_name();
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string_view service;
  std::string_view method;
  if (!rpc::SplitMethodName(name, &service, &method)) {
    return {false, Status(), Status(Code::kInvalidArgument, fmt::format("{} is not a well-formed method name", name))};
  }
  std::optional<rpc::ServiceTable::Route> route = services_->Find(service, method);
  if (!route) return {false, Status(), Status(Code::kUnimplemented, fmt::format("{} not implemented", name))};

  rpc::Metadata headers;
  if (request.has_request_headers()) headers = FromWire(request.request_headers());
  std::shared_ptr<rpc::Context> call_context;
  std::optional<std::chrono::nanoseconds> timeout = TimeoutFromHeaders(headers);
  // A deadline too far away to represent is no deadline at all.
  if (timeout && *timeout < std::chrono::hours(24 * 365 * 100)) {
    call_context = rpc::Context::WithTimeout(context_, *timeout);
  } else {
    call_context = rpc::Context::WithCancel(context_);
  }

  CarriedCall::Setup setup;
  setup.context = call_context;
  setup.tunnel = shared_from_this();
  setup.stream_id = id;
  setup.method = std::string(name);
  setup.request_headers = std::move(headers);
  setup.client_streams = route->stream != nullptr && route->stream->client_streams;
  setup.server_streams = route->stream != nullptr && route->stream->server_streams;
  setup.windowed = revision == revtunnel::v1::REVISION_ONE;
  setup.initial_send_window = request.initial_window_size();
  auto call = std::make_shared<CarriedCall>(std::move(setup));
  streams_.emplace(id, call);
  if (!support::RunDetached([call, route = *route] { call->Serve(route); })) {
    streams_.erase(id);
    call_context->Cancel();
    return {false, Status(), Status(Code::kResourceExhausted, fmt::format("{}: no thread left to serve it", name))};
  }
  return {};
}

std::shared_ptr<CarriedCall> Tunnel::FindStream(int64_t id) {
  std::shared_lock<std::shared_mutex> lock(streams_mu_);
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

void Tunnel::RemoveStream(const CarriedCall* call) {
  std::unique_lock<std::shared_mutex> lock(streams_mu_);
  auto found = streams_.find(call->stream_id());
  if (found != streams_.end() && found->second.get() == call) streams_.erase(found);
}

// Frames the reading thread makes go out from a thread of their own, so that the reading never
// waits for a gateway that is slow to read.
void Tunnel::SendInBackground(ServerToClient frame) {
  auto send = [tunnel = shared_from_this(), frame = std::move(frame)] { tunnel->Send(frame); };
  if (!support::RunDetached(send)) send();  // no thread left: rather late than never
}

}  // namespace tunnel
