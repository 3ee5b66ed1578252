#pragma once
// Whether a loop may accept now, and the accepting itself. A loop learns
// that connections wait from an epoll set the listening socket sits in (the
// loop's own set, or one of the gate's that the loop polls). A temporary
// failure (out of descriptors or memory) takes the listener out of that set
// until the server's shared back-off delay has passed, since a waiting
// connection would report it ready again at once; then it is put back.

#include <chrono>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/owned_fd.h"
#include "server/accept_backoff.h"
#include "server/client_inbox.h"
#include "server/listener.h"

namespace peerlet::server {

class AcceptGate {
 public:
  using Clock = AcceptBackoff::Clock;

  // `backoff` and `turn` are the server's, shared by every loop that accepts
  // from `listener`.
  AcceptGate(const Listener& listener, AcceptBackoff& backoff, std::mutex& turn)
      : listener_(listener), backoff_(backoff), turn_(turn) {}
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  // Watches the listener in `set`, a set of the loop's own, which reports it
  // with `tag`.
  Error watchIn(int set, void* tag);
  // Watches the listener in a set of the gate's own, which set() names.
  Error watchInOwnSet();
  int set() const { return set_; }

  // The listener is in the set: no back-off delay is under way.
  bool accepting() const { return accepting_; }
  // When a paused gate is next to be opened by resumeIfDue().
  Clock::time_point resumeAt() const { return resumeAt_; }

  // Accepts up to `bound` waiting connections into `accepted` (accept4 with
  // `flags`). Returns 0 when it stopped at the bound, EAGAIN when none wait
  // (or another loop is accepting and takes them), or the errno of a failed
  // accept.
  //
  // One loop accepts at a time (the server's turn), and only the accept4
  // calls are in its turn. accept4 holds a descriptor slot while it looks
  // for a connection, so with descriptors nearly exhausted one loop's
  // attempt that finds none would make another's fail with EMFILE and a
  // third's succeed right after, restarting the back-off while descriptors
  // are still exhausted.
  int acceptInto(std::vector<Arrival>& accepted, int flags, int bound);

  // Starts the shared back-off's delay after a temporary failure.
  void pause(int errnum);
  // Puts the listener back once the delay is over; true when it did just now.
  bool resumeIfDue();

  // The text of a failed accept, e.g. "accept tcp [::]:90: accept4: Too many open files".
  Error acceptError(int errnum) const;
  // Out of descriptors or memory: the caller waits and tries again.
  static bool isTemporaryAcceptError(int errnum);
  // Errors of one pending connection that accept reports in its place: the
  // connection is gone, the listener is fine.
  static bool isConnectionAcceptError(int errnum);

 private:
  // Adds the listener to the set; false with errno set.
  bool watch();

  const Listener& listener_;
  AcceptBackoff& backoff_;
  std::mutex& turn_;
  OwnedFd ownSet_;
  int set_ = -1;
  void* tag_ = nullptr;
  bool watched_ = false;   // the listener is in the set
  bool accepting_ = true;  // no delay under way
  Clock::time_point resumeAt_{};
};

}  // namespace peerlet::server
