// What list hooks make of the fields of a list filter: the pieces every hook of every record file
// is built from, so that each hook reads as its list of conditions.

#ifndef SYSSERVD_RECORDS_LIST_FILTERS_H_
#define SYSSERVD_RECORDS_LIST_FILTERS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "orm/query.h"
#include "orm/value.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace records {

// The name of a column as the code writes it. It is made at compile time, from a string literal of
// small letters, digits and underscores, so that no text from outside (a request, a file, a
// string built at run time) can become condition text through it. Reading each character at
// compile time is also what refuses an array that is filled at run time. Implicit, so that callers
// write the literal itself.
class ColumnName {
 public:
  template <size_t N>
  consteval ColumnName(const char (&name)[N]) : name_(name, N - 1) {  // NOLINT: implicit
    for (char c : name_) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        throw "a column name is small letters, digits and underscores";
      }
    }
  }
  std::string_view text() const { return name_; }

 private:
  std::string_view name_;
};

// "<column> = 0x<hex digits>": a UUID compared by writing its bytes into the condition text as a
// hexadecimal literal ("0x00" for no bytes), with nothing bound. The bytes are not checked: any
// length is written out, and only hexadecimal digits reach the text.
inline std::string UuidEquals(ColumnName column, const utils::UUID& uuid) {
  return std::string(column.text()) + " = " + orm::HexLiteral(uuid.uuid());
}

// The raw bytes of each id, in order, duplicates kept: the argument of "id IN ?".
inline orm::ByteList IdList(const utils::UUIDs& ids) {
  orm::ByteList list;
  list.reserve(ids.uuids_size());
  for (const utils::UUID& id : ids.uuids()) list.push_back(id.uuid());
  return list;
}

// `query` narrowed to the ids of a filter that must name at least one ("id IN ?"); an absent or
// empty list is refused with "ids is empty".
inline support::Result<orm::Query> WhereIdsNamed(const orm::Query& query, const utils::UUIDs& ids) {
  if (ids.uuids().empty()) return support::Status::Error("ids is empty");
  return query.Where("id IN ?", IdList(ids));
}

// "%<text>%": a LIKE pattern around the search text, which goes in as it stands, as callers of
// these lists expect: "%" and "_" in it stay wildcards, and "\", the server's LIKE escape
// character, still escapes the character after it. So a search for "C:\t" does not find "C:\temp"
// (it finds "C:t"), and one for "\%" finds a literal percent sign.
inline orm::Text Containing(std::string_view text) {
  return orm::Text{"%" + std::string(text) + "%"};
}

}  // namespace records

#endif  // SYSSERVD_RECORDS_LIST_FILTERS_H_
