// Resource identifiers: application name, resource type and resource id, with the compact text
// form "app/type/id" and a JSON form that is that text as one JSON string.

#ifndef SYSSERVD_TOOLKIT_RPC_RESOURCE_H_
#define SYSSERVD_TOOLKIT_RPC_RESOURCE_H_

#include <string>
#include <string_view>

#include "resource.pb.h"

namespace toolkit::resource {

// The three parts of an identifier's text form.
struct Parts {
  std::string application_name;
  std::string resource_type;
  std::string resource_id;
};

// The parts without white space at their ends, empty parts dropped, joined by "/":
// (" app ", "", "id") gives "app/id"; three empty parts give "".
std::string BuildString(std::string_view application_name, std::string_view resource_type,
                        std::string_view resource_id);

// The reverse of BuildString(): "/" is removed from both ends, then the text is cut at "/" into at
// most three parts, the last keeping any further "/". One part is the id alone, two are type and
// id, three are application, type and id. "" gives three empty parts.
Parts ParseString(std::string_view text);

// BuildString() of the identifier's fields.
std::string MarshalText(const rpc::Identifier& id);

// The text form as a JSON string, "null" (a string, not the JSON null) when the text is empty.
// MarshalJSONPB writes the same.
std::string MarshalJSON(const rpc::Identifier& id);
inline std::string MarshalJSONPB(const rpc::Identifier& id) { return MarshalJSON(id); }

// Sets all three fields from a JSON string holding the text form; the string "null" and the JSON
// null give empty fields. Input that is not one JSON string is read leniently, as the text between
// any double quotes at its ends. Never fails. UnmarshalJSONPB reads the same.
void UnmarshalJSON(std::string_view json, rpc::Identifier& id);
inline void UnmarshalJSONPB(std::string_view json, rpc::Identifier& id) { UnmarshalJSON(json, id); }

}  // namespace toolkit::resource

#endif  // SYSSERVD_TOOLKIT_RPC_RESOURCE_H_
