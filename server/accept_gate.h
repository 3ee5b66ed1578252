#pragma once
// Whether a loop may accept now, and the accepting itself, from the loop's
// own listening socket. A temporary failure (out of descriptors or memory)
// pauses the gate until the server's shared back-off delay has passed; the
// loop meanwhile has its backend stop watching the listener, since a
// waiting connection would report it ready again at once.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/accept_backoff.h"
#include "server/client_inbox.h"

namespace peerlet::server {

class AcceptGate {
 public:
  using Clock = AcceptBackoff::Clock;

  // `listenerFd` is the loop's socket of the group whose address
  // `addressText` names; `backoff` and `turn` are the server's, shared by
  // every loop.
  AcceptGate(int listenerFd, const std::string& addressText, AcceptBackoff& backoff,
             std::mutex& turn)
      : listenerFd_(listenerFd), addressText_(addressText), backoff_(backoff), turn_(turn) {}
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  int listenerFd() const { return listenerFd_; }

  // No back-off delay is under way.
  bool accepting() const { return accepting_; }
  // When a paused gate is next due to open.
  Clock::time_point resumeAt() const { return resumeAt_; }
  // Paused, and the delay is over.
  bool due(Clock::time_point now) const { return !accepting_ && now >= resumeAt_; }

  // Accepts up to `bound` waiting connections into `accepted` (accept4 with
  // `flags`). Returns 0 when it stopped at the bound, EAGAIN when none wait,
  // or the errno of a failed accept.
  //
  // Each loop accepts from its own socket without waiting for the others,
  // except while accepting fails: accept4 holds a descriptor slot while it
  // looks for a connection, so with descriptors nearly exhausted one loop's
  // attempt that finds none would make another's fail with EMFILE and a
  // third's succeed right after, restarting the back-off while descriptors
  // are still exhausted. While accepts fail, and for a while after a success
  // ended the failures (the descriptors it freed may soon be taken again),
  // the loops take the server's turn for their accept4 calls, one at a time.
  // A loop's queue may run empty then, as each loop has its own.
  int acceptInto(std::vector<Arrival>& accepted, int flags, int bound);

  // Starts the shared back-off's delay after a temporary failure.
  void pause(int errnum);
  // The delay is over and the loop watches the listener again.
  void resume() { accepting_ = true; }
  // The loop could not watch the listener again: it tries at `at`.
  void resumeLater(Clock::time_point at) { resumeAt_ = at; }

  // The text of a failed accept, e.g. "accept tcp [::]:90: accept4: Too many open files".
  Error acceptError(int errnum) const;
  // Out of descriptors or memory: the caller waits and tries again.
  static bool isTemporaryAcceptError(int errnum);
  // Errors of one pending connection that accept reports in its place: the
  // connection is gone, the listener is fine.
  static bool isConnectionAcceptError(int errnum);

 private:
  int listenerFd_;
  const std::string& addressText_;
  AcceptBackoff& backoff_;
  std::mutex& turn_;
  bool accepting_ = true;  // no delay under way
  Clock::time_point resumeAt_{};
};

}  // namespace peerlet::server
