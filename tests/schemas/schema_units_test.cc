// The generated code of several schemas is compiled as one unit (cmake/Schemas.cmake). Each file of
// a unit must keep its own tables, whatever names its schema declares: the tests' schemas share a
// unit, one of them is named like the arrays that protoc defines in every generated file, and one
// is compiled for the lite runtime, whose code defines none of them.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ormtest/columnless.pb.h"
#include "ormtest/sample.pb.h"
#include "rpctest/echo.pb.h"
#include "unitnames/array_names.pb.h"
#include "unitnames/lite.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;

// Sets every field of `message` through reflection (which reads the file's table of field
// offsets), nested messages `depth` levels down; a repeated field gets one element.
void Fill(Message& message, int depth) {
  const auto& descriptor = *message.GetDescriptor();
  const auto& reflection = *message.GetReflection();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor* field = descriptor.field(i);
    const bool repeated = field->is_repeated();
    const int number = field->number();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        repeated ? reflection.AddString(&message, field, field->name())
                 : reflection.SetString(&message, field, field->name());
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        repeated ? reflection.AddInt32(&message, field, number)
                 : reflection.SetInt32(&message, field, number);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        repeated ? reflection.AddInt64(&message, field, number)
                 : reflection.SetInt64(&message, field, number);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        repeated ? reflection.AddBool(&message, field, true)
                 : reflection.SetBool(&message, field, true);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        repeated ? reflection.AddFloat(&message, field, number / 4.0F)
                 : reflection.SetFloat(&message, field, number / 4.0F);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        repeated ? reflection.AddEnumValue(&message, field, 1)
                 : reflection.SetEnumValue(&message, field, 1);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth > 0) {
          Fill(repeated ? *reflection.AddMessage(&message, field)
                        : *reflection.MutableMessage(&message, field),
               depth - 1);
        }
        break;
      default:
        ADD_FAILURE() << "no value for " << field->full_name();
    }
  }
}

// Checks, for every message type that `file` declares, that the generated factory's prototype is
// of that type, and that a message filled through reflection (which reads the file's table of
// field offsets) and written by the generated code reads back the same from the descriptor alone.
void ExpectEachMessageRoundTrips(const FileDescriptor& file) {
  std::vector<const Descriptor*> types;
  for (int i = 0; i < file.message_type_count(); ++i) {
    types.push_back(file.message_type(i));
  }
  for (size_t i = 0; i < types.size(); ++i) {
    for (int j = 0; j < types[i]->nested_type_count(); ++j) {
      types.push_back(types[i]->nested_type(j));
    }
  }
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr);
    ASSERT_EQ(prototype->GetDescriptor(), type);
    std::unique_ptr<Message> filled(prototype->New());
    Fill(*filled, 2);
    const std::string wire = filled->SerializeAsString();
    DynamicMessageFactory factory;
    std::unique_ptr<Message> read(factory.GetPrototype(type)->New());
    ASSERT_TRUE(read->ParseFromString(wire));
    std::string differences;
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(*filled, *read)) << differences;
  }
}

TEST(SchemaUnitsTest, EachFileOfAUnitServesItsOwnMessages) {
  // A message of each file that the tests' unit compiles, but the lite one (see below).
  const Message* const defaults[] = {
      &file_default_instances::schemas::default_instance(),
      &ormtest::Palette::default_instance(),
      &ormtest::Sample::default_instance(),
      &rpctest::EchoReply::default_instance(),
  };
  for (const Message* expected : defaults) {
    const auto* descriptor = expected->GetDescriptor();
    SCOPED_TRACE(descriptor->file()->name());
    EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(descriptor->full_name()),
              descriptor);
    // The file's table of default instances.
    EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(descriptor), expected);
    ExpectEachMessageRoundTrips(*descriptor->file());
  }
}

TEST(SchemaUnitsTest, ALiteFileOfAUnitServesItsMessages) {
  // Its code has no descriptors: its messages are read and written through the lite API only.
  using unitnames::lite::Reading;
  EXPECT_EQ(Reading::default_instance().GetTypeName(), "unitnames.lite.Reading");
  EXPECT_EQ(Reading::default_instance().ByteSizeLong(), 0u);
  Reading reading;
  reading.set_sensor("arm");
  reading.set_value(-7);
  reading.add_parts()->set_sensor("wrist");
  const std::string wire = reading.SerializeAsString();
  Reading read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.sensor(), "arm");
  EXPECT_EQ(read.value(), -7);
  ASSERT_EQ(read.parts_size(), 1);
  EXPECT_EQ(read.parts(0).sensor(), "wrist");
  EXPECT_EQ(read.SerializeAsString(), wire);
}

}  // namespace
