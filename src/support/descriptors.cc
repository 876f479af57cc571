#include "support/descriptors.h"

#include "utils/service_version.pb.h"

namespace support {

google::protobuf::FileDescriptorProto FileProtoWithJsonNames(
    const google::protobuf::FileDescriptor& file) {
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  file.CopyJsonNameTo(&proto);
  return proto;
}

std::string ServiceVersionOf(const google::protobuf::ServiceDescriptor& service) {
  return service.options().GetExtension(utils::service_version);
}

}  // namespace support
