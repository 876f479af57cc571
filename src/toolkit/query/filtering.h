// In-memory evaluation of filtering trees (building them: filtering_setters.h).
//
// A tree's evaluable nodes are LogicalOperator and the five condition kinds String, Number, Null,
// StringArray and NumberArray. NormalCondition and NormalArrayCondition may be carried in a tree
// but are never evaluated: meeting one is an error.
//
// Results and errors:
//  - Every error makes the result false; negation is not applied to an error, and the error goes
//    up through every enclosing operator unchanged.
//  - A slot that holds no evaluable node fails with "<type> type does not implement
//    FilteringExpression", <type> naming the oneof alternative (such as
//    "toolkit.api.Filtering_NormalCondition") or "<nil>" for an empty slot.
//  - Conditions look up only the first element of `field_path` (an empty path names no field) and
//    fail with TypeMismatchError or UnsupportedOperatorError (filtering_errors.h).
//  - AND with a false left side, and OR with a true one, never look at the right side.
//  - MATCH compiles `value` as an RE2 expression on every evaluation and matches anywhere in the
//    text; a bad expression fails with the compiler's error. Evaluation time is linear in the
//    text, whatever the expression. An expression is compiled within 256 KB: a larger one, however
//    short its text ("\pL{300}"), fails with "pattern too large - compile failed".
//  - IEQ compares the texts lower-cased code point by code point; bytes that are not well-formed
//    UTF-8 are compared as they are.
//
// An absent record (RecordView() or a null pointer) has no fields, so every condition fails on it
// with TypeMismatchError.
//
// Evaluation only reads the tree and the record, so it may run on many threads at once. Trees
// are evaluated recursively: trees decoded from the wire are at most as deep as the protocol
// parser's recursion limit (100), and trees built in code should stay within that as well.

#ifndef SYSSERVD_TOOLKIT_QUERY_FILTERING_H_
#define SYSSERVD_TOOLKIT_QUERY_FILTERING_H_

#include "query/collection_operators.pb.h"
#include "support/status.h"
#include "toolkit/query/filtering_errors.h"
#include "toolkit/query/record.h"

namespace toolkit::query {

// Whether `record` passes. A null `filtering` passes every record; a record with the Matcher role
// answers by its own Match(), unchanged; otherwise the root is evaluated.
support::Result<bool> Filter(const api::Filtering* filtering, RecordView record);

// One node's truth value for `record`.
support::Result<bool> Filter(const api::LogicalOperator& node, RecordView record);
support::Result<bool> Filter(const api::StringCondition& node, RecordView record);
support::Result<bool> Filter(const api::NumberCondition& node, RecordView record);
support::Result<bool> Filter(const api::NullCondition& node, RecordView record);
support::Result<bool> Filter(const api::StringArrayCondition& node, RecordView record);
support::Result<bool> Filter(const api::NumberArrayCondition& node, RecordView record);

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_FILTERING_H_
