// Building filtering trees: placing a node into the root of a Filtering or into a side of a
// LogicalOperator, choosing the oneof alternative by the node's message type.

#ifndef SYSSERVD_TOOLKIT_QUERY_FILTERING_SETTERS_H_
#define SYSSERVD_TOOLKIT_QUERY_FILTERING_SETTERS_H_

#include <google/protobuf/message.h>

#include "query/collection_operators.pb.h"
#include "support/status.h"

namespace toolkit::query {

// Place a copy of `node` into the root (the left, the right side) of a tree; a null `node` clears
// it. Only the six evaluable kinds are accepted: any other message leaves the tree unchanged and
// gives "Filtering.Root cannot be assigned to type <full message name>" ("Filtering.Left ...",
// "Filtering.Right ..."). `node` may live inside the tree being changed.
support::Status SetRoot(api::Filtering& filtering, const google::protobuf::Message* node);
support::Status SetLeft(api::LogicalOperator& op, const google::protobuf::Message* node);
support::Status SetRight(api::LogicalOperator& op, const google::protobuf::Message* node);

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_FILTERING_SETTERS_H_
