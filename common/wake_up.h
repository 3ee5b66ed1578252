#pragma once
// A descriptor that one thread makes readable to wake another that waits on
// it (an eventfd). Signals add up until the waiting side drains them, so a
// signal sent before anyone waits is seen by the first wait.

#include "common/error.h"
#include "common/owned_fd.h"

namespace peerlet {

class WakeUp {
 public:
  // Creates the descriptor: non-blocking, close-on-exec.
  Error open();
  int fd() const { return fd_.get(); }

  // Makes the descriptor readable; callable from any thread. Nothing to
  // report: the write fails only when the counter would overflow, and the
  // descriptor is readable then anyway.
  void signal() const;

  // Makes the descriptor unreadable again until the next signal.
  void drain() const;

 private:
  OwnedFd fd_;
};

}  // namespace peerlet
