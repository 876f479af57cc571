#include "rpc/service_table.h"

#include <typeinfo>

#include "support/log.h"

namespace rpc {

namespace log = support::log;

void ServiceTable::Register(const ServiceDesc& desc, std::shared_ptr<Service> implementation) {
  if (implementation == nullptr || !desc.accepts(*implementation)) {
    const Service* service = implementation.get();
    const char* type = service != nullptr ? typeid(*service).name() : "nullptr";
    log::Fatalf("service {}: handler of type {} does not satisfy {}", desc.service_name, type,
                desc.handler_type);
  }
  if (services_.contains(desc.service_name)) {
    log::Fatalf("service {}: handler already registered", desc.service_name);
  }
  services_.emplace(std::string(desc.service_name), Entry{&desc, std::move(implementation)});
}

std::map<std::string, ServiceInfo> ServiceTable::Info() const {
  std::map<std::string, ServiceInfo> info;
  for (const auto& [name, entry] : services_) {
    ServiceInfo& service = info[name];
    for (const UnaryMethod& method : entry.desc->methods) {
      service.methods.push_back(MethodInfo{std::string(method.name), false, false});
    }
    for (const StreamMethod& stream : entry.desc->streams) {
      service.methods.push_back(
          MethodInfo{std::string(stream.name), stream.client_streams, stream.server_streams});
    }
    service.metadata = entry.desc->metadata;
  }
  return info;
}

std::optional<ServiceTable::Route> ServiceTable::Find(std::string_view service,
                                                      std::string_view method) const {
  auto found = services_.find(service);
  if (found == services_.end()) return std::nullopt;
  const Entry& entry = found->second;
  for (const UnaryMethod& unary : entry.desc->methods) {
    if (unary.name == method) return Route{entry.desc, entry.implementation, &unary, nullptr};
  }
  for (const StreamMethod& stream : entry.desc->streams) {
    if (stream.name == method) return Route{entry.desc, entry.implementation, nullptr, &stream};
  }
  return std::nullopt;
}

bool SplitMethodName(std::string_view full, std::string_view* service, std::string_view* method) {
  size_t slash = full.find('/');
  if (slash == std::string_view::npos) return false;
  *service = full.substr(0, slash);
  *method = full.substr(slash + 1);
  return true;
}

}  // namespace rpc
