#include "toolkit/query/filtering_errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace toolkit::query {

std::string TypeMismatchError::Error() const {
  return fmt::format("{} is not a {} type", fmt::join(FieldPath, "."), ReqType);
}

std::string UnsupportedOperatorError::Error() const {
  return fmt::format("{} is not supported for {} type", Op, Type);
}

}  // namespace toolkit::query
