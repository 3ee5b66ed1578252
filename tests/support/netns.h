#pragma once
// Private network namespaces for end-to-end tests: each test process gets its
// own loopback and so its own free port 90, and no traffic can leave it.

#include <string>

namespace peerlet::test {

// Moves the calling process (and every process it starts later) into a new
// network namespace with the loopback interface up. As a non-root user it
// first enters a new user namespace mapping the caller to root, where the
// system allows it. Returns "" on success, else why it could not, for a skip.
std::string enterPrivateNetwork();

// Renames a network interface of the private network, taking it down first
// as the kernel requires, and brings it up again when `up`. Returns "" or
// what failed.
std::string renameInterface(const std::string& from, const std::string& to, bool up);

// Adds an IPv6 address (such as "fe80::1") with its prefix length to the
// interface with index `interfaceIndex`, without duplicate address
// detection, and waits until sockets can use it. Returns "" or what failed.
std::string addIPv6Address(unsigned interfaceIndex, const std::string& address, unsigned prefix);

}  // namespace peerlet::test
