// The database UUID column type of the relational records: a UUID stored as binary(16).

#ifndef SYSSERVD_SUPPORT_ORM_UUID_H_
#define SYSSERVD_SUPPORT_ORM_UUID_H_

#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"
#include "support/uuid.h"

namespace support::ormtype {

// An SQL fragment with its bound arguments, as a query builder takes it.
struct SqlExpr {
  std::string sql;                 // with "?" placeholders
  std::vector<std::string> args;   // one per placeholder, raw bytes
};

// A UUID column value. Copyable; held by value in the records.
class UUID {
 public:
  UUID() = default;
  explicit UUID(const Uuid& value) : value_(value) {}

  const Uuid& value() const { return value_; }

  // "binary(16)".
  static std::string_view OrmDataType() { return "binary(16)"; }
  // "?" bound to the 16 raw bytes.
  SqlExpr OrmValue() const { return {"?", {std::string(value_.raw())}}; }

  // The canonical text in quotes, e.g. "\"0b8e....\"".
  std::string MarshalJSON() const;
  // Takes the canonical text in quotes, or the 16 raw bytes of the older form when they are not
  // JSON; JSON null leaves the value as it is. Anything else is refused and leaves the value
  // unchanged.
  Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  Uuid value_;
};

}  // namespace support::ormtype

#endif  // SYSSERVD_SUPPORT_ORM_UUID_H_
