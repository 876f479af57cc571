#include "rpc/metadata.h"

namespace rpc {

namespace {

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ValidValue(const std::string& key, const std::string& value) {
  if (key.ends_with("-bin")) return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Metadata FromGrpcMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [key, value] : md) {
    out[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  return out;
}

support::Status CheckMetadata(const Metadata& md) {
  for (const auto& [key, values] : md) {
    if (!ValidKey(key)) return support::Status::Error("invalid metadata key: " + key);
    for (const std::string& value : values) {
      if (!ValidValue(key, value)) return support::Status::Error("invalid metadata value for key " + key);
    }
  }
  return support::Status();
}

}  // namespace rpc
