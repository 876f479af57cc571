// PeerAddress: the address of a connection's client as the listener takes it from accept.

#ifndef SYSSERVD_RPC_PEER_ADDRESS_H_
#define SYSSERVD_RPC_PEER_ADDRESS_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace rpc {

// IPv4 peers of an IPv6 socket are told as IPv4. Copyable.
struct PeerAddress {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> host{};
  uint16_t port = 0;

  // From what accept gives.
  static PeerAddress Of(const sockaddr_storage& address);
  // As a reader of the log knows it: "127.0.0.1:40312", "[::1]:40312"; "a local client" for an
  // address of neither family.
  std::string Text() const;
  bool operator==(const PeerAddress&) const = default;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_PEER_ADDRESS_H_
