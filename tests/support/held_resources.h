#pragma once
// What the clients of an in-process server made it hold: the process's open
// descriptors and the server's sockets left half closed. Taken before the
// clients come and checked after they leave, it shows a connection whose
// socket or record the server never gave back.

#include <chrono>
#include <string>

namespace peerlet::test {

// Sockets of this network namespace whose local port is `port` and whose
// peer has closed while this end has not (CLOSE-WAIT).
int closeWaitSockets(int port);

class HeldResources {
 public:
  // The state now, less `closingNow` descriptors open now that are to close
  // with the clients (both ends of an in-process server's open connection
  // are in this process).
  explicit HeldResources(int port, int closingNow = 0);

  // Waits up to `deadline` until the descriptors are back to the count taken
  // and no socket on the port waits in CLOSE-WAIT; "" then, else what is
  // still held.
  std::string givenBack(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  int port_;
  int descriptors_;
};

}  // namespace peerlet::test
