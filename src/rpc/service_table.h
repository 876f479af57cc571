// ServiceTable: the registrations of one server and the routing of method names to handlers,
// shared by every transport.

#ifndef SYSSERVD_RPC_SERVICE_TABLE_H_
#define SYSSERVD_RPC_SERVICE_TABLE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/service.h"

namespace rpc {

// Registration happens before serving; afterwards the table is only read, from any thread.
class ServiceTable {
 public:
  // The registrar's rules: "service %s: handler of type %v does not satisfy %v" and
  // "service %s: handler already registered" end the process.
  void Register(const ServiceDesc& desc, std::shared_ptr<Service> implementation);
  std::map<std::string, ServiceInfo> Info() const;

  // Where a call goes: exactly one of `unary` and `stream` is set.
  struct Route {
    const ServiceDesc* desc = nullptr;
    std::shared_ptr<Service> implementation;
    const UnaryMethod* unary = nullptr;
    const StreamMethod* stream = nullptr;
  };
  // Looks the method up among the unary methods first, then the streams; exact names.
  std::optional<Route> Find(std::string_view service, std::string_view method) const;

 private:
  struct Entry {
    const ServiceDesc* desc;
    std::shared_ptr<Service> implementation;
  };
  std::map<std::string, Entry, std::less<>> services_;
};

// Splits "pkg.Service/Method" (the full method name without its leading slash) at the first slash
// into service and method; false when there is no slash to split at.
bool SplitMethodName(std::string_view full, std::string_view* service, std::string_view* method);

}  // namespace rpc

#endif  // SYSSERVD_RPC_SERVICE_TABLE_H_
