#pragma once
// The text of a connection's peer address, as handlers see it.

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

namespace peerlet::http {

// Large enough for "[" IPv6 "%" zone "]:" port, with every byte of the zone
// escaped.
inline constexpr std::size_t kPeerAddressMax = 128;

// Writes "host:port" into `out`: dotted decimal for IPv4, also when it comes
// as an IPv4-mapped IPv6 address; "[addr]:port" for IPv6, with "%zone" inside
// the brackets for a scoped address. The zone is the interface's name, in
// which any byte but '/', ':', '%' and white space may stand: each byte
// outside printable ASCII becomes "%HH" (upper-case hex), so the text never
// carries a control byte into a reply or the log. A zone with no
// interface name is shown as its number. Returns the text, a view of `out`.
std::string_view formatPeerAddress(const sockaddr_in6& peer, char (&out)[kPeerAddressMax]);

// The peer as an IPv6 socket address; IPv4 peers become IPv4-mapped.
sockaddr_in6 toPeerAddress(const sockaddr* address);

}  // namespace peerlet::http
