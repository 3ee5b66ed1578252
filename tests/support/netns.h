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

}  // namespace peerlet::test
