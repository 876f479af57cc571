#include "rpc/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace rpc {

PeerAddress PeerAddress::Of(const sockaddr_storage& address) {
  PeerAddress peer;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    peer.family = AF_INET;
    std::memcpy(peer.host.data(), &v4.sin_addr, 4);
    peer.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    peer.family = AF_INET6;
    std::memcpy(peer.host.data(), &v6.sin6_addr, 16);
    peer.port = ntohs(v6.sin6_port);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(peer.host.data(), kMapped, sizeof kMapped) == 0) {
      peer.family = AF_INET;
      std::memmove(peer.host.data(), peer.host.data() + 12, 4);
      std::fill(peer.host.begin() + 4, peer.host.end(), 0);
    }
  }
  return peer;
}

std::string PeerAddress::Text() const {
  if (family != AF_INET && family != AF_INET6) return "a local client";
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(family, host.data(), text, sizeof text);
  return family == AF_INET6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
}

}  // namespace rpc
