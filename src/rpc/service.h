// How generated service code meets a transport: a service description lists a service's methods
// with the handlers that decode requests, call the implementation and give back the response; a
// registrar (a real gRPC server, or the reverse tunnel) takes descriptions and implementations.

#ifndef SYSSERVD_RPC_SERVICE_H_
#define SYSSERVD_RPC_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "rpc/call.h"
#include "support/status.h"

namespace rpc {

// Base of every generated server interface.
class Service {
 public:
  virtual ~Service() = default;
};

// Fills a request message from the call's request bytes.
using Decoder = std::function<Status(google::protobuf::Message* request)>;

// Decodes the request with `decode` (the implementation is not called when that fails), calls the
// implementation and gives its response.
using UnaryHandler = support::Result<std::unique_ptr<google::protobuf::Message>> (*)(
    Service& implementation, CallContext& call, const Decoder& decode);
// Runs a streaming method on `stream`.
using StreamHandler = Status (*)(Service& implementation, ServerStream& stream);

struct UnaryMethod {
  std::string_view name;  // "Ping"
  UnaryHandler handler;
};

struct StreamMethod {
  std::string_view name;
  StreamHandler handler;
  bool server_streams;
  bool client_streams;
};

// Made once by generated code; lives for the process.
struct ServiceDesc {
  std::string_view service_name;   // "robot_ping.RobotPingService"
  std::string_view handler_type;   // the server interface's C++ name
  bool (*accepts)(const Service& implementation);  // whether it implements that interface
  std::vector<UnaryMethod> methods;
  std::vector<StreamMethod> streams;
  std::string_view metadata;       // the schema file: "cloud/robot_ping.proto"
};

struct MethodInfo {
  std::string name;
  bool client_streams = false;
  bool server_streams = false;
};

struct ServiceInfo {
  std::vector<MethodInfo> methods;  // unary methods first, then streams, each in declared order
  std::string metadata;
};

class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registers before serving. An implementation that does not implement the description's
  // interface, or a second registration of a name, is a programming error and ends the process.
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> implementation) = 0;
  virtual std::map<std::string, ServiceInfo> GetServiceInfo() const = 0;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_SERVICE_H_
