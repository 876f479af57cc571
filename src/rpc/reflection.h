// gRPC server reflection, version 1 (grpc.reflection.v1.ServerReflection), written against our
// service layer so that it serves over any registrar, the reverse tunnel included.
//
// It lists the services registered on its registrar and hands out any schema file of the
// process's generated descriptor pool: by file name, by a symbol it declares, by an extension it
// declares, and the extension numbers of a message type. Files go out with the JSON name of every
// field and with those of their imports that the stream has not sent yet.

#ifndef SYSSERVD_RPC_REFLECTION_H_
#define SYSSERVD_RPC_REFLECTION_H_

#include <memory>

#include "rpc/service.h"

namespace rpc {

// Registers the reflection service on `registrar`, listing what is registered there at the time
// of each request. The service keeps only a weak reference to the registrar: once it is gone the
// list is empty.
void RegisterReflectionService(const std::shared_ptr<ServiceRegistrar>& registrar);

}  // namespace rpc

#endif  // SYSSERVD_RPC_REFLECTION_H_
