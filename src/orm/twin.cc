#include "orm/twin.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/reflection.h>

#include "toolkit/util/unicode.h"

namespace orm::convert {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::optional<std::string> InvalidUtf8Field(const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection.FieldSize(message, field) : 1;
    // Built only for the field that is reported.
    auto place = [&](int i) {
      return repeated && !field->is_map() ? fmt::format("{}[{}]", field->name(), i) : field->name();
    };
    if (field->type() == FieldDescriptor::TYPE_STRING &&
        field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
      std::string scratch;
      for (int i = 0; i < count; ++i) {
        const std::string& text =
            repeated ? reflection.GetRepeatedStringReference(message, field, i, &scratch)
                     : reflection.GetStringReference(message, field, &scratch);
        if (!toolkit::util::IsValidUtf8(text)) return place(i);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < count; ++i) {
        const Message& sub = repeated ? reflection.GetRepeatedMessage(message, field, i)
                                      : reflection.GetMessage(message, field);
        if (std::optional<std::string> below = InvalidUtf8Field(sub)) {
          return place(i) + "." + *below;
        }
      }
    }
  }
  return std::nullopt;
}

support::Status UuidToColumn(const utils::UUID* message, support::ormtype::UUID& column) {
  if (message == nullptr) {
    column = support::ormtype::UUID();
    return support::Status();
  }
  support::Result<support::Uuid> uuid = support::ToUUID(message);
  if (!uuid.ok()) return uuid.status();
  column = support::ormtype::UUID(*uuid);
  return support::Status();
}

support::Status MessageToColumn(const Message* message, bool null_when_absent, NullBytes& column) {
  if (message == nullptr) {
    column = null_when_absent ? NullBytes() : NullBytes(std::string());
    return support::Status();
  }
  // The C++ encoder writes ill-formed text without complaint (it only logs), so it is checked
  // here before any bytes are kept.
  if (InvalidUtf8Field(*message)) {
    return support::Status::Error("string field contains invalid UTF-8");
  }
  // Maps in key order, not in the order their hash tables give, which differs between two equal
  // messages: equal records give equal rows. Any encoding decodes alike, so rows written before
  // still read.
  std::string bytes;
  bool encoded = false;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    encoded = message->SerializeToCodedStream(&out) && !out.HadError();
  }
  if (!encoded) {
    return support::Status::Error(
        fmt::format("cannot encode {}", message->GetDescriptor()->full_name()));
  }
  column = std::move(bytes);
  return support::Status();
}

support::Status MessageFromColumn(const NullBytes& column, Message& message) {
  if (!column.has_value() || column->empty()) return support::Status();
  if (!message.ParseFromString(*column)) {
    return support::Status::Error(
        fmt::format("cannot decode {}: invalid encoding", message.GetDescriptor()->full_name()));
  }
  return support::Status();
}

}  // namespace orm::convert
