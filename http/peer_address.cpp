#include "http/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace peerlet::http {
namespace {

// Copies an interface name, escaping what is not printable ASCII. The
// kernel allows no '%' in a name, so the escapes cannot be confused with
// name bytes. IF_NAMESIZE bounds the name, so the result fits in the room
// kPeerAddressMax leaves for it.
char* appendEscapedZone(char* p, const char* zone) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (; *zone != '\0'; ++zone) {
    const auto c = static_cast<unsigned char>(*zone);
    if (c > 0x20 && c < 0x7f) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xf];
    }
  }
  return p;
}

// "[" address "%" escaped zone "]:" port.
static_assert(1 + INET6_ADDRSTRLEN + 1 + 3 * (IF_NAMESIZE - 1) + 2 + 5 <= kPeerAddressMax);

}  // namespace

std::string_view formatPeerAddress(const sockaddr_in6& peer, char (&out)[kPeerAddressMax]) {
  char* p = out;
  char* const end = out + kPeerAddressMax;
  if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
    // Dotted decimal by hand: this runs for every request, and inet_ntop
    // goes through the printf machinery.
    for (int i = 12; i < 16; ++i) {
      if (i > 12) *p++ = '.';
      p = std::to_chars(p, end, peer.sin6_addr.s6_addr[i]).ptr;
    }
  } else {
    *p++ = '[';
    ::inet_ntop(AF_INET6, &peer.sin6_addr, p, static_cast<socklen_t>(end - p));
    p += std::strlen(p);
    if (peer.sin6_scope_id != 0) {
      char zone[IF_NAMESIZE];
      *p++ = '%';
      if (::if_indextoname(peer.sin6_scope_id, zone) != nullptr) {
        p = appendEscapedZone(p, zone);
      } else {
        p = std::to_chars(p, end, peer.sin6_scope_id).ptr;
      }
    }
    *p++ = ']';
  }
  *p++ = ':';
  p = std::to_chars(p, end, ntohs(peer.sin6_port)).ptr;
  return std::string_view(out, static_cast<std::size_t>(p - out));
}

sockaddr_in6 toPeerAddress(const sockaddr* address) {
  sockaddr_in6 v6{};
  if (address->sa_family == AF_INET6) {
    std::memcpy(&v6, address, sizeof v6);
    return v6;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4->sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4->sin_addr, sizeof v4->sin_addr);
  return v6;
}

}  // namespace peerlet::http
