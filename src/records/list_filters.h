// What list hooks make of the fields of a list filter: the pieces every hook of every record file
// is built from, so that each hook reads as its list of conditions.

#ifndef SYSSERVD_RECORDS_LIST_FILTERS_H_
#define SYSSERVD_RECORDS_LIST_FILTERS_H_

#include <string>
#include <string_view>

#include "orm/query.h"
#include "orm/value.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace records {

// "<column> = 0x<hex digits>": a UUID compared by writing its bytes into the condition text as a
// hexadecimal literal ("0x00" for no bytes), with nothing bound. The bytes are not checked: any
// length is written out, and only hexadecimal digits reach the text.
inline std::string UuidEquals(std::string_view column, const utils::UUID& uuid) {
  return std::string(column) + " = " + orm::HexLiteral(uuid.uuid());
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

// "%<text>%": a LIKE pattern that finds `text` anywhere. "%" and "_" in the text are not escaped
// and act as wildcards, as callers of these lists expect.
inline orm::Text Containing(std::string_view text) {
  return orm::Text{"%" + std::string(text) + "%"};
}

}  // namespace records

#endif  // SYSSERVD_RECORDS_LIST_FILTERS_H_
