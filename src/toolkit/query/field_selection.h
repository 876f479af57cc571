// Dotted-path access to a FieldSelection.
//
// A path such as "a.b.c" names the top-level entry "a" of `fields`, its entry "b" of `subs` and
// that entry's entry "c" of `subs`. The delimiter is "." unless the caller names another; the path
// is cut at every occurrence and empty parts remain ("a..b" has three parts, the middle one
// empty). An empty delimiter cuts the path into its single UTF-8 characters.

#ifndef SYSSERVD_TOOLKIT_QUERY_FIELD_SELECTION_H_
#define SYSSERVD_TOOLKIT_QUERY_FIELD_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

// Adds the path, creating the entries that are missing, each with `name` set to its key. Existing
// entries are never replaced: adding "a" after "a.b" changes nothing. An empty path does nothing.
void Add(api::FieldSelection& selection, std::string_view path, std::string_view delimiter = ".");

// Removes the entry at the path, with its sub-entries, and answers whether there was one. The
// parent entry stays, possibly with an empty `subs`.
bool Delete(api::FieldSelection& selection, std::string_view path,
            std::string_view delimiter = ".");

// The entry at the path, or null when there is none (an empty path included). The pointer is
// valid until the selection is next changed.
api::Field* Get(api::FieldSelection& selection, std::string_view path,
                std::string_view delimiter = ".");
const api::Field* Get(const api::FieldSelection& selection, std::string_view path,
                      std::string_view delimiter = ".");

// Every selected path: an entry with sub-entries contributes their paths prefixed with its
// `name` and ".", an entry without contributes its own `name`. Sorted, for a stable text.
std::vector<std::string> AllFieldStrings(const api::FieldSelection& selection);

// AllFieldStrings() joined by ",".
std::string GoString(const api::FieldSelection& selection);

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_FIELD_SELECTION_H_
