#pragma once
// Opening a file the service keeps.

#include <fcntl.h>
#include <sys/types.h>

#include "common/owned_fd.h"
#include "common/retry.h"

namespace peerlet {

// Opens `path` with `flags`, close-on-exec and never as a controlling
// terminal, again if a signal interrupts it. Empty, with errno set, on failure.
inline OwnedFd openOwned(const char* path, int flags, mode_t mode = 0) {
  return OwnedFd(retryOnEintr([&] { return ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode); }));
}

}  // namespace peerlet
