// FieldInfo: error messages per request field, and its JSON form, which replaces the standard
// protocol-buffer JSON mapping for this message.
//
// Form: a JSON object with one member per field name, in sorted order, whose value is the array
// of that field's messages in the order they were added: {"email":["taken","too long"]}. A
// FieldInfo without entries is written {}.

#ifndef SYSSERVD_TOOLKIT_RPC_ERRFIELDS_H_
#define SYSSERVD_TOOLKIT_RPC_ERRFIELDS_H_

#include <string>
#include <string_view>

#include "support/status.h"
#include "toolkit/rpc/errfields/error_fields.pb.h"

namespace toolkit::errfields {

// Appends `message` to the messages of the field `name`, making its entry when there is none.
void AddField(rpc::FieldInfo& info, std::string_view name, std::string_view message);

std::string MarshalJSON(const rpc::FieldInfo& info);

// Reads the form above, a member's value being an array of texts or null. Every text is added
// with AddField(), so what `info` already holds is kept; a member with an empty array or null adds
// no entry. On error the JSON reader's error is returned and `info` is left unchanged.
support::Status UnmarshalJSON(std::string_view json, rpc::FieldInfo& info);

}  // namespace toolkit::errfields

#endif  // SYSSERVD_TOOLKIT_RPC_ERRFIELDS_H_
