#pragma once
// The listening socket.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/owned_fd.h"

namespace peerlet::server {

struct Listener {
  OwnedFd fd;
  int port = 0;  // the bound port (useful when asked for port 0)
  // The host as given, or the wildcard "[::]" or "0.0.0.0" for ":PORT", and
  // the bound port, e.g. "[::]:90".
  std::string addressText;
};

// Opens a non-blocking, close-on-exec TCP listening socket for `address`:
// ":PORT" is every local IPv4 and IPv6 address on one dual-stack socket (IPv4
// only where the system has no IPv6); "HOST:PORT" and "[V6]:PORT" one address.
// On failure nothing is left open and `listener` is unchanged; the error text
// names the operation, network, address and the system's reason, e.g.
// "listen tcp :90: bind: Permission denied".
Error openListener(std::string_view address, Listener* listener);

}  // namespace peerlet::server
