#include "support/env.h"

namespace support::env {

namespace {

Endpoints EndpointsOf(const std::string& name, const std::string& domain) {
  auto at = [&](const char* service) { return std::string(service) + "." + domain + ":443"; };
  return Endpoints{EnvEnum(name),    at("tunnel"),  at("ota"),         at("config-manage"),
                   at("meta-backend"), at("robot-api"), at("customer-api")};
}

}  // namespace

const std::map<std::string, Endpoints>& Environments() {
  static const auto* table = new std::map<std::string, Endpoints>{
      {"TESTING", EndpointsOf("TESTING", "testing.cloud.veltrane.net")},
      {"STAGING0", EndpointsOf("STAGING0", "staging0.cloud.veltrane.net")},
      {"STAGING1", EndpointsOf("STAGING1", "staging1.cloud.veltrane.net")},
      {"QA", EndpointsOf("QA", "qa.cloud.veltrane.net")},
  };
  return *table;
}

}  // namespace support::env
