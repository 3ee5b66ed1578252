// The peer address text: dotted IPv4 (also when IPv4-mapped), bracketed
// IPv6 with its zone, and the port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "http/peer_address.h"

namespace peerlet::http {
namespace {

sockaddr_in6 v6(const char* text, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  return a;
}

sockaddr_in6 fromV4(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
  return toPeerAddress(reinterpret_cast<const sockaddr*>(&a));
}

TEST(PeerAddressTest, FormatsEveryKindOfPeer) {
  const unsigned lo = ::if_nametoindex("lo");
  struct Case {
    sockaddr_in6 peer;
    std::string text;
  };
  const Case cases[] = {
      {fromV4("192.0.2.7", 812), "192.0.2.7:812"},
      {fromV4("0.0.0.0", 0), "0.0.0.0:0"},
      {fromV4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {v6("::ffff:10.20.30.40", 90), "10.20.30.40:90"},  // mapped, from the dual-stack socket
      {v6("fd00::5", 812), "[fd00::5]:812"},
      {v6("::1", 40000), "[::1]:40000"},
      {v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {v6("fe80::1", 812, lo), "[fe80::1%lo]:812"},
      {v6("fe80::1", 812, 999999), "[fe80::1%999999]:812"},  // a zone with no name
  };
  for (const Case& c : cases) {
    char buffer[kPeerAddressMax];
    EXPECT_EQ(formatPeerAddress(c.peer, buffer), c.text);
  }
}

}  // namespace
}  // namespace peerlet::http
