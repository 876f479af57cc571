#include "rpc/connection_table.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace rpc {
namespace {

// An address as accept gives it: IPv4 in an IPv4 socket's form, or anything in an IPv6 socket's.
sockaddr_storage Address(int family, const char* text, uint16_t port = 40312) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
  }
  return address;
}

// A flood paces every peer on this host as one, whichever address it comes from; a peer on another
// host by its address alone (not its port).
TEST(PacedPeerTest, EveryAddressOfThisHostIsOnePeer) {
  const PacedPeer host_itself = PacedPeer::Of(Address(AF_INET, "127.0.0.1"));
  EXPECT_TRUE(host_itself.this_host);
  struct Case {
    int family;
    const char* address;
    bool this_host;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", true},          {AF_INET, "127.203.9.77", true},
      {AF_INET6, "::1", true},               {AF_INET6, "::ffff:127.0.0.2", true},
      {AF_INET, "192.0.2.10", false},        {AF_INET6, "::ffff:192.0.2.10", false},
      {AF_INET6, "2001:db8::10", false},     {AF_INET, "198.51.100.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const PacedPeer paced = PacedPeer::Of(Address(c.family, c.address));
    EXPECT_EQ(paced.this_host, c.this_host);
    EXPECT_EQ(paced == host_itself, c.this_host);
    EXPECT_EQ(paced == PacedPeer::Of(Address(c.family, c.address, 1)), true) << "told apart by its port";
  }
  EXPECT_EQ(PacedPeer::Of(Address(AF_INET, "192.0.2.10")), PacedPeer::Of(Address(AF_INET6, "::ffff:192.0.2.10")));
  EXPECT_FALSE(PacedPeer::Of(Address(AF_INET, "192.0.2.10")) == PacedPeer::Of(Address(AF_INET, "192.0.2.11")));

  // The addresses of this host's interfaces, as they are now.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  int looked = 0;
  for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
    if (each->ifa_addr == nullptr || (each->ifa_flags & IFF_UP) == 0) continue;
    const int family = each->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage own{};
    std::memcpy(&own, each->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(family,
              family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(own).sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(own).sin6_addr),
              text, sizeof text);
    SCOPED_TRACE(std::string(each->ifa_name) + " " + text);
    EXPECT_TRUE(PacedPeer::Of(own).this_host);
    looked++;
  }
  freeifaddrs(interfaces);
  EXPECT_GT(looked, 0);
}

}  // namespace
}  // namespace rpc
