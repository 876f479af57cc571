// How relational twins name things: members after record fields, columns after members, and the
// tables that records are stored in.

#ifndef SYSSERVD_TOOLS_PROTOC_GEN_ORM_NAMING_H_
#define SYSSERVD_TOOLS_PROTOC_GEN_ORM_NAMING_H_

#include <string>
#include <string_view>

namespace ormgen {

inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The member name of a record field, in upper camel case: an underscore before a small letter is
// dropped, and a word's first letter raised ("device_id" -> "DeviceId", "Id" and "PBStreamAddr"
// stay as they are, "s3_key" -> "S3Key").
inline std::string MemberName(std::string_view field) {
  std::string name;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '_' && i + 1 < field.size() && IsLower(field[i + 1])) continue;
    if (IsDigit(c) || c == '_') {
      name += c;
      continue;
    }
    // A word: its first letter raised, the small letters after it kept.
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    name += c;
    while (i + 1 < field.size() && IsLower(field[i + 1])) name += field[++i];
  }
  return name;
}

// The column of a member, in lower snake case: an underscore before each capital that follows a
// small letter or a digit, and before the last capital of a run of capitals when a small letter
// follows it; all letters lowered ("AlertLevel" -> "alert_level", "S3Key" -> "s3_key",
// "PBStreamAddr" -> "pb_stream_addr").
inline std::string ColumnName(std::string_view member) {
  std::string name;
  for (size_t i = 0; i < member.size(); ++i) {
    const char c = member[i];
    if (IsUpper(c) && i > 0) {
      const char before = member[i - 1];
      const bool ends_run = IsUpper(before) && i + 1 < member.size() && IsLower(member[i + 1]);
      if (IsLower(before) || IsDigit(before) || ends_run) name += '_';
    }
    name += IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// The table a record of this name is stored in: its name in snake case, plural. Every record's
// table follows this rule; the tables are still listed by name (tables.txt), since a table name is
// a fixed contract that must not change when a naming rule does.
inline std::string ConventionalTableName(std::string_view record) {
  std::string table = ColumnName(record);
  const bool plural_already = table.ends_with("data") || table.ends_with('s');
  return plural_already ? table : table + 's';
}

}  // namespace ormgen

#endif  // SYSSERVD_TOOLS_PROTOC_GEN_ORM_NAMING_H_
