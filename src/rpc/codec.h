// Encoding and decoding of messages as the transports carry them.

#ifndef SYSSERVD_RPC_CODEC_H_
#define SYSSERVD_RPC_CODEC_H_

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "support/status.h"

namespace rpc {

// Parses `bytes` into `message` (cleared first); a plain error when they are not a valid encoding.
support::Status DecodeMessage(std::string_view bytes, google::protobuf::Message* message);

// The message's standard encoding; an error when it has no valid one (over 2 GiB).
support::Result<std::string> EncodeMessage(const google::protobuf::Message& message);

}  // namespace rpc

#endif  // SYSSERVD_RPC_CODEC_H_
