#include "toolkit/query/record.h"

#include <google/protobuf/descriptor.h>

namespace toolkit::query {
namespace {

using google::protobuf::FieldDescriptor;

FieldValue ScalarValue(const google::protobuf::Message& message, const FieldDescriptor& field) {
  const google::protobuf::Reflection& r = *message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return FieldValue::Number(r.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64: return FieldValue::Number(r.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32: return FieldValue::Number(r.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64: return FieldValue::Number(r.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_FLOAT: return FieldValue::Number(r.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE: return FieldValue::Number(r.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_ENUM: return FieldValue::Number(r.GetEnumValue(message, &field));
    case FieldDescriptor::CPPTYPE_STRING:
      // Bytes are a list of bytes, not text.
      if (field.type() == FieldDescriptor::TYPE_BYTES) return FieldValue::Other();
      return FieldValue::Text(r.GetString(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return FieldValue::Other();
}

// The name a plain record's member answers to.
std::string_view LookupName(const Record::Member& member) {
  if (!member.json_key) return member.name;
  std::string_view key = *member.json_key;
  return key.substr(0, key.find(','));
}

}  // namespace

FieldValue MessageFieldValue(const google::protobuf::Message& message,
                             const FieldDescriptor& field) {
  if (field.is_repeated()) return FieldValue::Other();
  const bool set = message.GetReflection()->HasField(message, &field);
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // A sub-message is a record: reachable, but of no comparable kind.
    return set ? FieldValue::ReferenceTo(FieldValue::Other()) : FieldValue::Null();
  }
  if (field.has_presence()) {
    return set ? FieldValue::ReferenceTo(ScalarValue(message, field)) : FieldValue::Null();
  }
  return ScalarValue(message, field);
}

std::optional<FieldValue> RecordView::Field(std::string_view name) const {
  if (message_ != nullptr) {
    const google::protobuf::Descriptor& type = *message_->GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      if (field.name() == name || field.json_name() == name) {
        return MessageFieldValue(*message_, field);
      }
    }
    return std::nullopt;
  }
  if (record_ != nullptr) {
    std::span<const Record::Member> members = record_->Members();
    for (size_t i = 0; i < members.size(); ++i) {
      if (LookupName(members[i]) == name) return record_->MemberValue(i);
    }
  }
  return std::nullopt;
}

}  // namespace toolkit::query
