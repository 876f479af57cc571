// LocalPeer: runs stock gRPC services (fakes of the daemon's peers) on a real server at
// 127.0.0.1 on a free port, for tests of code that calls them through the stock client stubs;
// and FreePort, for addresses where no peer listens yet.

#ifndef SYSSERVD_TESTS_FAKES_LOCAL_PEER_H_
#define SYSSERVD_TESTS_FAKES_LOCAL_PEER_H_

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace fakes {

// A TCP port on 127.0.0.1 that was free a moment ago (for a listener the code under test opens,
// or for a peer that is down). Throws when there is none, which fails the test that asked.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  int error = errno;
  if (fd >= 0) close(fd);
  if (port == 0) {
    throw std::runtime_error(std::string("no free port on 127.0.0.1: ") + strerror(error));
  }
  return port;
}

// The services must outlive the peer. Shuts down (cancelling calls in flight) when destroyed.
class LocalPeer {
 public:
  explicit LocalPeer(std::initializer_list<grpc::Service*> services) {
    grpc::ServerBuilder builder;
    for (grpc::Service* service : services) builder.RegisterService(service);
    Start(builder);
  }
  // A peer that answers every method with `service`.
  explicit LocalPeer(grpc::CallbackGenericService* service) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(service);
    Start(builder);
  }
  ~LocalPeer() { Shutdown(); }
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  void Shutdown() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }

 private:
  void Start(grpc::ServerBuilder& builder) {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port_ == 0) throw std::runtime_error("fake peer did not start");
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_LOCAL_PEER_H_
