#include "rpc/call_dispatcher.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "rpc/hosted_call.h"

namespace rpc {

using support::Code;

CallDispatcher::CallDispatcher(const ServiceTable& table, std::shared_ptr<support::Budget> tasks,
                               size_t waiting_calls, Clock::duration request_within,
                               std::shared_ptr<ConnectionTable> connections)
    : table_(table),
      tasks_(std::move(tasks)),
      waiting_(waiting_calls == 0 && request_within <= Clock::duration::zero()
                   ? nullptr
                   : std::make_shared<WaitingCalls>(waiting_calls, request_within)),
      connections_(std::move(connections)) {}

grpc::ServerGenericBidiReactor* CallDispatcher::CreateReactor(grpc::GenericCallbackServerContext* context) {
  ConnectionTable::OpenCall open = connections_->NoteCall(context->peer(), Clock::now());
  std::string_view service;
  std::string_view method;
  std::string_view name = context->method();
  if (name.starts_with('/')) name.remove_prefix(1);
  if (!SplitMethodName(name, &service, &method)) {
    return NewRefusal(Status(Code::kUnimplemented, "malformed method name: " + context->method()), std::move(open));
  }
  std::optional<ServiceTable::Route> route = table_.Find(service, method);
  if (!route) {
    if (!table_.Info().contains(std::string(service))) {
      return NewRefusal(Status(Code::kUnimplemented, fmt::format("unknown service {}", service)), std::move(open));
    }
    return NewRefusal(Status(Code::kUnimplemented, fmt::format("unknown method {} for service {}", method, service)),
                      std::move(open));
  }
  return NewHostedCall(context, std::move(*route), tasks_, waiting_, std::move(open));
}

}  // namespace rpc
