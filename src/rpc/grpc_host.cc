#include "rpc/grpc_host.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "rpc/call_dispatcher.h"
#include "rpc/listener.h"

namespace rpc {

GrpcServerHost::GrpcServerHost(HostLimits limits)
    : handlers_(limits.call_tasks == nullptr ? 0 : limits.call_tasks->capacity()),
      memory_bytes_(limits.memory_bytes),
      request_bytes_(limits.request_bytes),
      connections_(std::make_shared<ConnectionTable>(limits.connection_descriptors, limits.first_call_within,
                                                     limits.connection_calls)),
      dispatcher_(std::make_unique<CallDispatcher>(table_, std::move(limits.call_tasks), limits.waiting_calls,
                                                   limits.request_within, connections_)) {}

GrpcServerHost::~GrpcServerHost() { Shutdown(); }

void GrpcServerHost::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> implementation) {
  table_.Register(desc, std::move(implementation));
}

std::map<std::string, ServiceInfo> GrpcServerHost::GetServiceInfo() const { return table_.Info(); }

Status GrpcServerHost::Start(const std::string& address) {
  support::Result<std::unique_ptr<Listener>> listener = Listener::Bind(address, connections_);
  if (!listener.ok()) return listener.status();
  grpc::ServerBuilder builder;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(dispatcher_.get());
  if (memory_bytes_ > 0) {
    grpc::ResourceQuota quota("host " + address);
    quota.Resize(memory_bytes_);
    builder.SetResourceQuota(quota);
  }
  if (request_bytes_ > 0) builder.SetMaxReceiveMessageSize(static_cast<int>(request_bytes_));
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) {
    return Status::Error("listen tcp " + address + ": the server could not be started");
  }
  if (Status accepting = (*listener)->Start(std::move(acceptor), handlers_); !accepting.ok()) {
    Shutdown();
    server_.reset();
    return accepting;
  }
  listener_ = std::move(*listener);
  port_ = listener_->port();
  return Status();
}

void GrpcServerHost::Wait() {
  if (server_) server_->Wait();
}

void GrpcServerHost::Shutdown() {
  if (listener_) listener_->Stop();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

}  // namespace rpc
