#pragma once
// The listening sockets: one per event loop, bound to one address in one
// SO_REUSEPORT group, so each loop accepts from a queue of its own and no
// loop waits on another's accept. The kernel spreads new connections over
// the group.
//
// SO_REUSEPORT alone would let any other socket of the same user join the
// port silently and take a share of its connections. The group is made so
// that only this process is in it: a probe socket without the option is
// bound first, which fails while anything else holds the port (an older
// instance, another program), and a name in the local sockets' abstract
// namespace, bound for as long as the group is open, keeps a second
// instance of this program from joining in the moment between the probe and
// the group. Abstract names, like ports, belong to one network namespace.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/owned_fd.h"

namespace peerlet::server {

struct Listener {
  std::vector<OwnedFd> fds;  // the group, one socket per loop
  OwnedFd claim;             // the abstract name that holds the address for this process
  int port = 0;              // the bound port (useful when asked for port 0)
  // The host as given, or the wildcard "[::]" or "0.0.0.0" for ":PORT", and
  // the bound port, e.g. "[::]:90".
  std::string addressText;

  // Refuses new connections from now on: closes every socket of the group
  // and lets the address go.
  void close();
};

// Opens `count` (at least 1) non-blocking, close-on-exec TCP listening
// sockets for `address`: ":PORT" is every local IPv4 and IPv6 address on
// dual-stack sockets (IPv4 only where the system has no IPv6); "HOST:PORT"
// and "[V6]:PORT" one address. On failure nothing is left open and
// `listener` is unchanged; the error text names the operation, network,
// address and the system's reason, e.g. "listen tcp :90: bind: Permission
// denied", and a port held by anything else fails as "listen tcp :90: bind:
// Address already in use".
Error openListener(std::string_view address, unsigned count, Listener* listener);

}  // namespace peerlet::server
