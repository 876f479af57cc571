#include "support/orm_uuid.h"

namespace support::ormtype {

std::string UUID::MarshalJSON() const { return '"' + value_.String() + '"'; }

Status UUID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return Status();
  if (json.size() == Uuid::kSize) {
    value_ = *Uuid::FromBytes(json);
    return Status();
  }
  if (json.size() == 38 && json.front() == '"' && json.back() == '"') {
    Result<Uuid> parsed = Uuid::Parse(json.substr(1, 36));
    if (!parsed.ok()) return parsed.status();
    value_ = *parsed;
    return Status();
  }
  return Status::Error(InvalidUuidLength(json.size()));
}

}  // namespace support::ormtype
