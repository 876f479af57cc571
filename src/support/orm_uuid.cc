#include "support/orm_uuid.h"

#include <nlohmann/json.hpp>

namespace support::ormtype {

std::string UUID::MarshalJSON() const { return '"' + value_.String() + '"'; }

Status UUID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return Status();
  if (json.size() == 38 && json.front() == '"' && json.back() == '"') {
    Result<Uuid> parsed = Uuid::Parse(json.substr(1, 36));
    if (!parsed.ok()) return parsed.status();
    value_ = *parsed;
    return Status();
  }
  // The older form, 16 raw bytes, only when they are not JSON: a 16-byte JSON text (a short
  // string, a number) is a wrong value, not a UUID.
  if (json.size() == Uuid::kSize && !nlohmann::json::accept(json.begin(), json.end())) {
    value_ = *Uuid::FromBytes(json);
    return Status();
  }
  return Status::Error(InvalidUuidLength(json.size()));
}

}  // namespace support::ormtype
