// The built-in table of deployment environments and their cloud endpoints. The daemon takes its
// endpoints from its environment configuration file instead; the table is kept for tools.

#ifndef SYSSERVD_SUPPORT_ENV_H_
#define SYSSERVD_SUPPORT_ENV_H_

#include <map>
#include <string>

namespace support::env {

// The name of a deployment environment. Copyable.
class EnvEnum {
 public:
  explicit EnvEnum(std::string env) : env_(std::move(env)) {}
  const std::string& String() const { return env_; }

 private:
  std::string env_;
};

// The cloud's gRPC targets ("host:443") in one environment.
struct Endpoints {
  EnvEnum Env;
  std::string TunnelGateway;
  std::string Ota;
  std::string ConfigManage;
  std::string MetaBackend;
  std::string ApiServer;
  std::string CustomerApiServer;
};

// "TESTING", "STAGING0", "STAGING1" and "QA" to their endpoints; built once, never changed.
const std::map<std::string, Endpoints>& Environments();

}  // namespace support::env

#endif  // SYSSERVD_SUPPORT_ENV_H_
