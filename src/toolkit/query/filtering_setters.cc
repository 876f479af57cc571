#include "toolkit/query/filtering_setters.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

namespace toolkit::query {
namespace {

using google::protobuf::Message;
using support::Status;

// The accessors of one oneof's alternatives for the six evaluable kinds.
template <typename Owner>
struct Slot {
  std::string_view name;  // as the error text calls it
  void (Owner::*clear)();
  api::LogicalOperator* (Owner::*logical)();
  api::StringCondition* (Owner::*string)();
  api::NumberCondition* (Owner::*number)();
  api::NullCondition* (Owner::*null)();
  api::StringArrayCondition* (Owner::*string_array)();
  api::NumberArrayCondition* (Owner::*number_array)();
};

template <typename Node, typename Owner>
bool Place(Owner& owner, Node* (Owner::*alternative)(), const Message& node) {
  if (node.GetDescriptor() != Node::descriptor()) return false;
  // Copy before touching the oneof: `node` may be the alternative that is about to be replaced.
  Node copy;
  copy.CopyFrom(node);
  *(owner.*alternative)() = std::move(copy);
  return true;
}

template <typename Owner>
Status Assign(Owner& owner, const Slot<Owner>& slot, const Message* node) {
  if (node == nullptr) {
    (owner.*slot.clear)();
    return Status();
  }
  if (Place(owner, slot.logical, *node) || Place(owner, slot.string, *node) ||
      Place(owner, slot.number, *node) || Place(owner, slot.null, *node) ||
      Place(owner, slot.string_array, *node) || Place(owner, slot.number_array, *node)) {
    return Status();
  }
  return Status::Error(fmt::format("Filtering.{} cannot be assigned to type {}", slot.name,
                                   node->GetDescriptor()->full_name()));
}

const Slot<api::Filtering> kRoot = {
    "Root",
    &api::Filtering::clear_root,
    &api::Filtering::mutable_operator_,
    &api::Filtering::mutable_string_condition,
    &api::Filtering::mutable_number_condition,
    &api::Filtering::mutable_null_condition,
    &api::Filtering::mutable_string_array_condition,
    &api::Filtering::mutable_number_array_condition,
};

const Slot<api::LogicalOperator> kLeft = {
    "Left",
    &api::LogicalOperator::clear_left,
    &api::LogicalOperator::mutable_left_operator,
    &api::LogicalOperator::mutable_left_string_condition,
    &api::LogicalOperator::mutable_left_number_condition,
    &api::LogicalOperator::mutable_left_null_condition,
    &api::LogicalOperator::mutable_left_string_array_condition,
    &api::LogicalOperator::mutable_left_number_array_condition,
};

const Slot<api::LogicalOperator> kRight = {
    "Right",
    &api::LogicalOperator::clear_right,
    &api::LogicalOperator::mutable_right_operator,
    &api::LogicalOperator::mutable_right_string_condition,
    &api::LogicalOperator::mutable_right_number_condition,
    &api::LogicalOperator::mutable_right_null_condition,
    &api::LogicalOperator::mutable_right_string_array_condition,
    &api::LogicalOperator::mutable_right_number_array_condition,
};

}  // namespace

Status SetRoot(api::Filtering& filtering, const Message* node) {
  return Assign(filtering, kRoot, node);
}

Status SetLeft(api::LogicalOperator& op, const Message* node) { return Assign(op, kLeft, node); }

Status SetRight(api::LogicalOperator& op, const Message* node) {
  return Assign(op, kRight, node);
}

}  // namespace toolkit::query
