#pragma once
// The text of a connection's peer address, as handlers see it.

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

namespace peerlet::http {

// Large enough for "[" IPv6 "%" zone "]:" port.
inline constexpr std::size_t kPeerAddressMax = 96;

// Writes "host:port" into `out`: dotted decimal for IPv4, also when it comes
// as an IPv4-mapped IPv6 address; "[addr]:port" for IPv6, with "%zone" inside
// the brackets for a scoped address. Returns the text, a view of `out`.
std::string_view formatPeerAddress(const sockaddr_in6& peer, char (&out)[kPeerAddressMax]);

// The peer as an IPv6 socket address; IPv4 peers become IPv4-mapped.
sockaddr_in6 toPeerAddress(const sockaddr* address);

}  // namespace peerlet::http
