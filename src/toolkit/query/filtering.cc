#include "toolkit/query/filtering.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <re2/re2.h>

#include "toolkit/util/unicode.h"

namespace toolkit::query {
namespace {

using support::Result;
using support::Status;
using Path = google::protobuf::RepeatedPtrField<std::string>;

constexpr std::string_view kNoNode = "<nil>";

Status NotEvaluable(std::string_view type_name) {
  return Status::Error(fmt::format("{} type does not implement FilteringExpression", type_name));
}

Status Mismatch(std::string_view required, const Path& path) {
  return TypeMismatchError{std::string(required), {path.begin(), path.end()}}.ToStatus();
}

Status Unsupported(std::string_view kind, const google::protobuf::EnumDescriptor& type,
                   int number) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
  std::string op = value != nullptr ? value->name() : std::to_string(number);
  return UnsupportedOperatorError{std::string(kind), std::move(op)}.ToStatus();
}

// The condition's field: only the first element of the path counts.
std::optional<FieldValue> Lookup(const Path& path, const RecordView& record) {
  if (path.empty()) return std::nullopt;
  return record.Field(path.Get(0));
}

// The value behind every reference, or null when there is no field or a reference is null.
const FieldValue* Dereference(const std::optional<FieldValue>& field) {
  if (!field) return nullptr;
  const FieldValue* value = &*field;
  while (value->kind() == FieldValue::Kind::kReference) {
    if (value->is_null()) return nullptr;
    value = &value->target();
  }
  return value;
}

Result<bool> Negate(Result<bool> result, bool is_negative) {
  if (!result.ok()) return result;
  return *result != is_negative;
}

// A value condition's result: its field, followed through every reference, must hold a value of
// `kind` (otherwise the type-mismatch error for `required`); `compare` judges that value, and the
// judgement is negated as the condition says.
template <typename Node, typename Compare>
Result<bool> FilterValue(const Node& node, const RecordView& record, FieldValue::Kind kind,
                         std::string_view required, Compare compare) {
  const std::optional<FieldValue> field = Lookup(node.field_path(), record);
  const FieldValue* value = Dereference(field);
  if (value == nullptr || value->kind() != kind) return Mismatch(required, node.field_path());
  return Negate(compare(*value), node.is_negative());
}

template <typename Values, typename T>
bool Contains(const Values& values, const T& wanted) {
  return std::find(values.begin(), values.end(), wanted) != values.end();
}

// The memory one MATCH expression may take, compiled, and its matcher's caches. An expression is
// compiled again for every record, and compiling costs time in step with the memory it fills: at
// RE2's default of 8 MB, "\pL{300}" (8 bytes of text) takes 200 ms per record. At 256 KB it is
// refused within 2 ms, while the expressions a filter needs ("\pL+\s\pN{1,5}", "[a-z]{1000}")
// still compile; one that does not fails with "pattern too large - compile failed".
constexpr int64_t kMatchMemory = 256 << 10;

Result<bool> Match(std::string_view text, const std::string& expression) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMatchMemory);
  const RE2 re(expression, options);
  if (!re.ok()) return Status::Error(re.error());
  return RE2::PartialMatch(text, re);
}

Result<bool> CompareText(const api::StringCondition& node, const std::string& text) {
  const std::string& value = node.value();
  switch (node.type()) {
    case api::StringCondition::EQ: return text == value;
    case api::StringCondition::MATCH: return Match(text, value);
    case api::StringCondition::GT: return text > value;
    case api::StringCondition::GE: return text >= value;
    case api::StringCondition::LT: return text < value;
    case api::StringCondition::LE: return text <= value;
    case api::StringCondition::IEQ: return util::ToLower(text) == util::ToLower(value);
    default: break;
  }
  return Unsupported("string", *api::StringCondition::Type_descriptor(), node.type());
}

Result<bool> CompareNumber(const api::NumberCondition& node, double number) {
  const double value = node.value();
  switch (node.type()) {
    case api::NumberCondition::EQ: return number == value;
    case api::NumberCondition::GT: return number > value;
    case api::NumberCondition::GE: return number >= value;
    case api::NumberCondition::LT: return number < value;
    case api::NumberCondition::LE: return number <= value;
    default: break;
  }
  return Unsupported("number", *api::NumberCondition::Type_descriptor(), node.type());
}

Result<bool> FilterRoot(const api::Filtering& filtering, const RecordView& record) {
  switch (filtering.root_case()) {
    case api::Filtering::kOperator: return Filter(filtering.operator_(), record);
    case api::Filtering::kStringCondition: return Filter(filtering.string_condition(), record);
    case api::Filtering::kNumberCondition: return Filter(filtering.number_condition(), record);
    case api::Filtering::kNullCondition: return Filter(filtering.null_condition(), record);
    case api::Filtering::kStringArrayCondition:
      return Filter(filtering.string_array_condition(), record);
    case api::Filtering::kNumberArrayCondition:
      return Filter(filtering.number_array_condition(), record);
    case api::Filtering::kNormalCondition:
      return NotEvaluable("toolkit.api.Filtering_NormalCondition");
    case api::Filtering::kNormalArrayCondition:
      return NotEvaluable("toolkit.api.Filtering_NormalArrayCondition");
    case api::Filtering::ROOT_NOT_SET: break;
  }
  return NotEvaluable(kNoNode);
}

Result<bool> FilterLeft(const api::LogicalOperator& op, const RecordView& record) {
  switch (op.left_case()) {
    case api::LogicalOperator::kLeftOperator: return Filter(op.left_operator(), record);
    case api::LogicalOperator::kLeftStringCondition:
      return Filter(op.left_string_condition(), record);
    case api::LogicalOperator::kLeftNumberCondition:
      return Filter(op.left_number_condition(), record);
    case api::LogicalOperator::kLeftNullCondition: return Filter(op.left_null_condition(), record);
    case api::LogicalOperator::kLeftStringArrayCondition:
      return Filter(op.left_string_array_condition(), record);
    case api::LogicalOperator::kLeftNumberArrayCondition:
      return Filter(op.left_number_array_condition(), record);
    case api::LogicalOperator::kLeftNormalCondition:
      return NotEvaluable("toolkit.api.LogicalOperator_LeftNormalCondition");
    case api::LogicalOperator::kLeftNormalArrayCondition:
      return NotEvaluable("toolkit.api.LogicalOperator_LeftNormalArrayCondition");
    case api::LogicalOperator::LEFT_NOT_SET: break;
  }
  return NotEvaluable(kNoNode);
}

Result<bool> FilterRight(const api::LogicalOperator& op, const RecordView& record) {
  switch (op.right_case()) {
    case api::LogicalOperator::kRightOperator: return Filter(op.right_operator(), record);
    case api::LogicalOperator::kRightStringCondition:
      return Filter(op.right_string_condition(), record);
    case api::LogicalOperator::kRightNumberCondition:
      return Filter(op.right_number_condition(), record);
    case api::LogicalOperator::kRightNullCondition:
      return Filter(op.right_null_condition(), record);
    case api::LogicalOperator::kRightStringArrayCondition:
      return Filter(op.right_string_array_condition(), record);
    case api::LogicalOperator::kRightNumberArrayCondition:
      return Filter(op.right_number_array_condition(), record);
    case api::LogicalOperator::kRightNormalCondition:
      return NotEvaluable("toolkit.api.LogicalOperator_RightNormalCondition");
    case api::LogicalOperator::kRightNormalArrayCondition:
      return NotEvaluable("toolkit.api.LogicalOperator_RightNormalArrayCondition");
    case api::LogicalOperator::RIGHT_NOT_SET: break;
  }
  return NotEvaluable(kNoNode);
}

}  // namespace

Result<bool> Filter(const api::Filtering* filtering, RecordView record) {
  if (filtering == nullptr) return true;
  if (const Matcher* matcher = record.matcher()) return matcher->Match(*filtering);
  return FilterRoot(*filtering, record);
}

Result<bool> Filter(const api::LogicalOperator& node, RecordView record) {
  Result<bool> left = FilterLeft(node, record);
  if (!left.ok()) return left;
  if (node.type() == api::LogicalOperator::AND && !*left) return node.is_negative();
  if (node.type() == api::LogicalOperator::OR && *left) return !node.is_negative();
  // Any other type takes the right side's value.
  return Negate(FilterRight(node, record), node.is_negative());
}

Result<bool> Filter(const api::StringCondition& node, RecordView record) {
  return FilterValue(node, record, FieldValue::Kind::kText, "string",
                     [&](const FieldValue& value) { return CompareText(node, value.text()); });
}

Result<bool> Filter(const api::NumberCondition& node, RecordView record) {
  return FilterValue(node, record, FieldValue::Kind::kNumber, "number",
                     [&](const FieldValue& value) { return CompareNumber(node, value.number()); });
}

Result<bool> Filter(const api::NullCondition& node, RecordView record) {
  // The field itself must be nullable; it is not followed.
  const std::optional<FieldValue> field = Lookup(node.field_path(), record);
  if (!field || field->kind() != FieldValue::Kind::kReference) {
    return Mismatch("nullable", node.field_path());
  }
  return field->is_null() != node.is_negative();
}

Result<bool> Filter(const api::StringArrayCondition& node, RecordView record) {
  return FilterValue(node, record, FieldValue::Kind::kText, "string",
                     [&](const FieldValue& value) -> Result<bool> {
                       if (node.type() != api::StringArrayCondition::IN) {
                         return Unsupported("[]string",
                                            *api::StringArrayCondition::Type_descriptor(),
                                            node.type());
                       }
                       return Contains(node.values(), value.text());
                     });
}

Result<bool> Filter(const api::NumberArrayCondition& node, RecordView record) {
  return FilterValue(node, record, FieldValue::Kind::kNumber, "number",
                     [&](const FieldValue& value) -> Result<bool> {
                       if (node.type() != api::NumberArrayCondition::IN) {
                         return Unsupported("number",
                                            *api::NumberArrayCondition::Type_descriptor(),
                                            node.type());
                       }
                       return Contains(node.values(), value.number());
                     });
}

}  // namespace toolkit::query
