// Dotted-path access to a FieldSelection.
//
// A path such as "a.b.c" names the top-level entry "a" of `fields`, its entry "b" of `subs` and
// that entry's entry "c" of `subs`. The delimiter is "." unless the caller names another; the path
// is cut at every occurrence and empty parts remain ("a..b" has three parts, the middle one
// empty). An empty delimiter cuts the path into its single UTF-8 characters.

#ifndef SYSSERVD_TOOLKIT_QUERY_FIELD_SELECTION_H_
#define SYSSERVD_TOOLKIT_QUERY_FIELD_SELECTION_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query/collection_operators.pb.h"
#include "support/status.h"

namespace toolkit::query {

// The most parts of a path that Add accepts. A selection travels as a field of a request, one
// level below the top of the message, and each part of a path nests two messages in it (an entry
// of `fields` or `subs`, and its Field). Protobuf's parser reads at most 100 nested messages by
// default, so a peer reads a selection of 49 levels and no deeper (a selection sent on its own,
// 50); the JSON form's parser stops at 49 as well.
inline constexpr size_t kMaxFieldSelectionDepth = 49;

// Adds the path, creating the entries that are missing, each with `name` set to its key. Existing
// entries are never replaced: adding "a" after "a.b" changes nothing. An empty path does nothing.
// A path of more than kMaxFieldSelectionDepth parts is refused whole, with InvalidArgument "field
// path has more than 49 parts", and the selection is left as it was: so a selection built here can
// always be sent, and the walks over it that go one call deeper per level (AllFieldStrings,
// serializing, destroying) stay shallow.
support::Status Add(api::FieldSelection& selection, std::string_view path,
                    std::string_view delimiter = ".");

// Removes the entry at the path, with its sub-entries, and answers whether there was one. The
// parent entry stays, possibly with an empty `subs`. Delete and Get follow a path of any length
// without recursion, cutting it into parts only as far as the walk goes.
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
