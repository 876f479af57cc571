// A handler called on its service directly, as the tunnel calls it, without a transport: what it
// sends as response metadata goes nowhere.

#ifndef SYSSERVD_TESTS_SUPPORT_DIRECT_CALL_H_
#define SYSSERVD_TESTS_SUPPORT_DIRECT_CALL_H_

#include <memory>
#include <string>

#include "rpc/call.h"

namespace testing_support {

// Runs `handler` on a call of `method` ("package.Service/Method") that ends with `context`, and
// gives what it returns.
template <typename Handler>
auto CallDirectly(const std::shared_ptr<rpc::Context>& context, std::string method, Handler&& handler) {
  struct NoResponseMetadata : rpc::ResponseMetadata {
    support::Status SetHeader(const rpc::Metadata&) override { return support::Status(); }
    support::Status SendHeader(const rpc::Metadata&) override { return support::Status(); }
    support::Status SetTrailer(const rpc::Metadata&) override { return support::Status(); }
  } metadata;
  rpc::CallContext call(context, std::move(method), {}, "", metadata);
  return handler(call);
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_DIRECT_CALL_H_
