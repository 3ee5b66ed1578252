#include "http/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace peerlet::http {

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
        const std::size_t n = std::strlen(zone);
        std::memcpy(p, zone, n);
        p += n;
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
