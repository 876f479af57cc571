#include "support/descriptors.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace support {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Every schema under proto/ (and the third-party and gRPC ones we compile) is linked and
// registered in the generated pool, so reflection can serve it.
TEST(SchemaPoolTest, EverySchemaFileIsRegistered) {
  const char* const names[] = {
#include "schema_names.inc"
  };
  ASSERT_GT(std::size(names), 3u);
  for (const char* name : names) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
}

TEST(DescriptorsTest, FileProtosCarryJsonNames) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("utils/address.proto");
  ASSERT_NE(file, nullptr);
  google::protobuf::FileDescriptorProto proto = FileProtoWithJsonNames(*file);
  for (const auto& message : proto.message_type()) {
    for (const auto& field : message.field()) {
      EXPECT_TRUE(field.has_json_name()) << message.name() << "." << field.name();
    }
  }
  EXPECT_EQ(proto.message_type(1).field(1).json_name(), "zone");
  EXPECT_EQ(proto.options().go_package(), "sysservd/proto/utils");
}

TEST(DescriptorsTest, ServiceVersionStamps) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* pty = pool->FindServiceByName("robot_pty.PtyService");
  const auto* data_sync = pool->FindServiceByName("robot_data_sync.DataSyncService");
  ASSERT_NE(pty, nullptr);
  ASSERT_NE(data_sync, nullptr);
  EXPECT_EQ(ServiceVersionOf(*pty), "20240129212000");
  EXPECT_EQ(ServiceVersionOf(*data_sync), "");
}

}  // namespace
}  // namespace support
