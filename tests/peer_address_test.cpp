// The peer address text: dotted IPv4 (also when IPv4-mapped), bracketed
// IPv6 with its zone, and the port; zones whose names hold control bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>

#include "http/peer_address.h"
#include "support/netns.h"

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

// An interface name may hold any byte but '/', ':', '%' and white space;
// the text must still carry only printable ASCII.
TEST(PeerAddressTest, EscapesZoneNamesOutsidePrintableAscii) {
  if (std::string why = test::enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string text;
  };
  std::string escapedLongest;
  for (int i = 0; i < 15; ++i) escapedLongest += "%9B";
  const Case cases[] = {
      {"z\x1b[7m", "[fe80::1%z%1B[7m]:812"},
      {"\x7f\xc3\xa9\x01", "[fe80::1%%7F%C3%A9%01]:812"},
      {std::string(15, '\x9b'), "[fe80::1%" + escapedLongest + "]:812"},  // the longest name
      {"eth0.7-x_y", "[fe80::1%eth0.7-x_y]:812"},
  };
  std::string current = "lo";
  const unsigned index = ::if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string renamed = test::renameInterface(current, c.name, false);
    // An emulator that does not pass the request on to the kernel answers
    // ENOSYS (Debian 12's qemu) or ENOTTY (Debian 13's); a kernel
    // answers neither for a socket.
    if (renamed.find("Function not implemented") != std::string::npos ||
        renamed.find("Inappropriate ioctl for device") != std::string::npos) {
      GTEST_SKIP() << "interfaces cannot be renamed here (an emulator): " << renamed;
    }
    ASSERT_EQ(renamed, "");
    current = c.name;
    char buffer[kPeerAddressMax];
    EXPECT_EQ(formatPeerAddress(v6("fe80::1", 812, index), buffer), c.text);
  }
}

}  // namespace
}  // namespace peerlet::http
