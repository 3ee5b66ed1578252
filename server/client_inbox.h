#pragma once
// A mailbox through which one event loop hands a freshly accepted connection
// to another, less loaded one. The kernel wakes whichever loop is waiting
// when a connection arrives, and a loop that wakes takes all that are queued,
// so without hand-offs a burst of connections can land almost all on one
// loop while the others idle.

#include <netinet/in.h>

#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/owned_fd.h"
#include "common/wake_up.h"

namespace peerlet::server {

struct Arrival {
  OwnedFd fd;
  sockaddr_in6 peer;
};

class ClientInbox {
 public:
  ClientInbox() = default;
  ClientInbox(const ClientInbox&) = delete;
  ClientInbox& operator=(const ClientInbox&) = delete;
  // Connections posted but never taken are closed with it.
  ~ClientInbox() = default;

  // Creates the descriptor that becomes readable when something is posted.
  Error open();
  int fd() const { return wakeUp_.fd(); }

  // Makes the descriptor readable without posting anything: the owning loop
  // wakes and looks at what else it has to do. Callable from any thread.
  void wake() const { wakeUp_.signal(); }

  // Posts a connection; callable from any thread.
  void post(Arrival arrival);

  // Takes everything posted so far (the owning loop only).
  void takeAll(std::vector<Arrival>& into);

 private:
  WakeUp wakeUp_;
  std::mutex lock_;
  std::vector<Arrival> posted_;
};

}  // namespace peerlet::server
