// Reading the generated descriptor pool: file descriptors as reflection hands them out, and the
// version stamp of a service.

#ifndef SYSSERVD_SUPPORT_DESCRIPTORS_H_
#define SYSSERVD_SUPPORT_DESCRIPTORS_H_

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace support {

// The file's descriptor with every field's JSON name filled in, byte for byte what protoc itself
// would produce (the embedded descriptors of generated C++ code leave the JSON names out).
google::protobuf::FileDescriptorProto FileProtoWithJsonNames(
    const google::protobuf::FileDescriptor& file);

// The service's `utils.service_version` option, or "" when it has none.
std::string ServiceVersionOf(const google::protobuf::ServiceDescriptor& service);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_DESCRIPTORS_H_
