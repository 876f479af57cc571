// One unary call through a generic stub, waited for: for tests that send requests of a size or
// content no generated stub would, such as a message of many megabytes of unknown fields.

#ifndef SYSSERVD_TESTS_SUPPORT_GENERIC_UNARY_CALL_H_
#define SYSSERVD_TESTS_SUPPORT_GENERIC_UNARY_CALL_H_

#include <chrono>
#include <future>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

namespace testing_support {

// Calls `method` ("/pkg.Service/Method") through `stub` with `request`, within `patience`, and gives
// how the call ended (its reply is dropped).
inline grpc::Status GenericUnaryCall(grpc::GenericStub& stub, const std::string& method, grpc::ByteBuffer request,
                                     std::chrono::milliseconds patience) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + patience);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> ended;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&ended](grpc::Status status) { ended.set_value(std::move(status)); });
  return ended.get_future().get();
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_GENERIC_UNARY_CALL_H_
