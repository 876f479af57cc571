// The errors by which evaluating a filtering tree rejects a condition. Evaluation reports them as
// plain errors (code 2) carrying Error() as their text; the structs let code build and compare
// those texts.

#ifndef SYSSERVD_TOOLKIT_QUERY_FILTERING_ERRORS_H_
#define SYSSERVD_TOOLKIT_QUERY_FILTERING_ERRORS_H_

#include <string>
#include <vector>

#include "support/status.h"

namespace toolkit::query {

// The condition's field is not of the kind the condition needs.
struct TypeMismatchError {
  std::string ReqType;                 // "string", "number" or "nullable"
  std::vector<std::string> FieldPath;  // the condition's whole path

  // "<path joined by '.'> is not a <ReqType> type"
  std::string Error() const;
  support::Status ToStatus() const { return support::Status::Error(Error()); }
};

// The condition's operator does not apply to its kind of value.
struct UnsupportedOperatorError {
  std::string Type;  // "string", "number" or "[]string"
  std::string Op;    // the operator's enumeration name, or its number when it has none

  // "<Op> is not supported for <Type> type"
  std::string Error() const;
  support::Status ToStatus() const { return support::Status::Error(Error()); }
};

}  // namespace toolkit::query

#endif  // SYSSERVD_TOOLKIT_QUERY_FILTERING_ERRORS_H_
