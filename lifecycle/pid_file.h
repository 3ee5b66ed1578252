#pragma once
// The PID file: it records the background instance's process ID and, through
// an exclusive flock held for the service's whole life, admits one service per
// launch directory. The lock belongs to the open file description the
// launching instance creates; the background instance inherits it as
// descriptor 4, so the lock lasts exactly as long as the service and the
// system drops it when the process ends, however it ends.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/owned_fd.h"
#include "common/result.h"

namespace peerlet::lifecycle {

struct PidFile {
  OwnedFd fd;
  std::string path;  // absolute, so removal works whatever the working directory
};

// The text of the error when another service holds the lock (its code is
// EWOULDBLOCK).
inline constexpr std::string_view kPidFileLockedText = "daemon: Resource temporarily unavailable";

// Joins `name` to the current directory and cleans the result lexically,
// opens it read-write (created with `mode` when missing, never truncated) and
// takes the lock without waiting. On failure nothing is left open and a file
// that was there stays as it was, content included (one this call created
// stays, empty). A symbolic link or anything but a
// regular file is refused, so the PID written later cannot land in a file the
// link points to.
Result<PidFile> openAndLockPidFile(std::string_view name, mode_t mode);

// For the background instance: checks that `file.fd` is the file at
// `file.path` and that this process holds its lock (re-taking a flock through
// the same open file description succeeds; another holder makes it fail).
Error checkInheritedPidFile(const PidFile& file);

// Writes `pid` in decimal at offset 0, truncates the file to the digits and
// flushes it to stable storage: no sign, no leading zeros, no line feed.
Error recordPid(const PidFile& file, pid_t pid);

// Unlocks; only when that worked deletes the file by its path; closes the
// descriptor in every case. Returns the first error. `file.fd` is empty after.
Error releasePidFile(PidFile& file);

}  // namespace peerlet::lifecycle
