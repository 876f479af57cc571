#include "rpc/codec.h"

#include <fmt/format.h>

namespace rpc {

support::Status DecodeMessage(std::string_view bytes, google::protobuf::Message* message) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return support::Status::Error("cannot parse invalid wire-format data");
  }
  return support::Status();
}

support::Result<std::string> EncodeMessage(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return support::Status::Error(
        fmt::format("cannot encode {}: message too large", message.GetTypeName()));
  }
  return bytes;
}

}  // namespace rpc
