// Metadata: request headers, response headers and trailers of a call.

#ifndef SYSSERVD_RPC_METADATA_H_
#define SYSSERVD_RPC_METADATA_H_

#include <map>
#include <string>
#include <vector>

#include <grpcpp/support/string_ref.h>

#include "support/status.h"

namespace rpc {

// Key to values, keys as sent.
using Metadata = std::map<std::string, std::vector<std::string>>;

// Appends the values of `more` to those of `into`, key by key.
inline void Join(Metadata& into, const Metadata& more) {
  for (const auto& [key, values] : more) {
    auto& target = into[key];
    target.insert(target.end(), values.begin(), values.end());
  }
}

// Metadata as gRPC hands it over (a client's request metadata, a server's response headers).
Metadata FromGrpcMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md);

// Whether gRPC can send `md`: keys of a-z, 0-9, "-", "_" and "."; values of printable ASCII unless
// the key ends in "-bin". (gRPC aborts the process on metadata it cannot send.)
support::Status CheckMetadata(const Metadata& md);

}  // namespace rpc

#endif  // SYSSERVD_RPC_METADATA_H_
