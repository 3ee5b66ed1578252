#include "lifecycle/background_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/retry.h"
#include "lifecycle/settings_codec.h"

namespace peerlet::lifecycle {
namespace {

// Everything on standard input up to end of file, which comes when the
// launching instance closes its end of the pipe.
Result<std::string> readSettingsInput() {
  // A terminal never delivers the hand-over; waiting on it would hang.
  if (::isatty(STDIN_FILENO) == 1) {
    return Error{"read settings: standard input is a terminal, not the launcher's pipe"};
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (n == 0) return bytes;
    if (n < 0) return systemError("read settings from standard input", errno);
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxHandOverBytes) {
      return Error{"read settings: more than " + std::to_string(kMaxHandOverBytes) +
                   " bytes on standard input"};
    }
  }
}

Error setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return systemError("set close-on-exec on descriptor " + std::to_string(fd), errno);
  }
  return {};
}

// The null device from descriptor 3 replaces the pipe on descriptor 0.
// Descriptors 0 to 4 stay open for the process's life but are marked
// close-on-exec like every other descriptor of the service.
Error putNullDeviceOnStandardInput() {
  // dup3 can fail with EBUSY while an open in another thread races for the
  // target descriptor.
  int rc;
  do {
    rc = ::dup3(kNullDeviceFd, STDIN_FILENO, O_CLOEXEC);
  } while (rc < 0 && errno == EBUSY);
  if (rc < 0) return systemError("dup3 /dev/null onto standard input", errno);
  for (int fd = STDOUT_FILENO; fd < kInheritedFdCount; ++fd) {
    if (Error error = setCloseOnExec(fd)) return error;
  }
  return {};
}

}  // namespace

Result<Detached> finishDetachInBackground() {
  Result<std::string> input = readSettingsInput();
  if (!input.ok()) return std::move(input).error();
  Result<HandOverSettings> settings = decodeHandOverSettings(input.value());
  if (!settings.ok()) return std::move(settings).error();

  PidFile pidFile{OwnedFd(kPidFileFd), settings->pidFilePath};
  // The marker can be set by anyone, so make sure descriptor 4 really is the
  // locked PID file before writing into it.
  if (Error error = checkInheritedPidFile(pidFile)) return error;
  if (Error error = recordPid(pidFile, ::getpid())) return error;

  if (Error error = putNullDeviceOnStandardInput()) {
    ignore(releasePidFile(pidFile));  // the step's own error is the one reported
    return error;
  }
  ::umask(settings->fileCreationMask);
  return Detached{std::nullopt, std::move(pidFile)};
}

}  // namespace peerlet::lifecycle
