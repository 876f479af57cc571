#include "rpc/call.h"

namespace rpc {

Status EndOfStream() { return Status::Error("EOF"); }

bool IsEndOfStream(const Status& status) { return status == EndOfStream(); }

}  // namespace rpc
