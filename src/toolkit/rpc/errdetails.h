// The JSON form of TargetInfo, which names the target of an error with a gRPC status code and a
// message. It replaces the standard protocol-buffer JSON mapping for this message.
//
// Form: a JSON object whose members are all texts, written in sorted order:
//   {"code":"NOT_FOUND","message":"...","target":"..."}
// "code" is always written, as the status code's canonical name (OK, CANCELLED, UNKNOWN, ...),
// except that 12 is written "NOT_IMPLEMENTED"; a number without a name is written as its decimal
// digits. "message" and "target" are written only when not empty. An absent TargetInfo (its
// default instance) is written {"code":"OK"}.

#ifndef SYSSERVD_TOOLKIT_RPC_ERRDETAILS_H_
#define SYSSERVD_TOOLKIT_RPC_ERRDETAILS_H_

#include <string>
#include <string_view>

#include "support/status.h"
#include "toolkit/rpc/errdetails/error_details.pb.h"

namespace toolkit::errdetails {

std::string MarshalJSON(const rpc::TargetInfo& info);

// Reads the form above. The input must be a JSON object whose members are all texts; otherwise
// the JSON reader's error is returned and `info` is left unchanged. Missing members read as empty;
// other members are ignored. "code" is matched in any letter case: an empty code gives 0, a
// canonical name its number, "NOT_IMPLEMENTED" 12, and any other text 2 (UNKNOWN).
support::Status UnmarshalJSON(std::string_view json, rpc::TargetInfo& info);

}  // namespace toolkit::errdetails

#endif  // SYSSERVD_TOOLKIT_RPC_ERRDETAILS_H_
