#include "lifecycle/background_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lifecycle/settings_codec.h"

namespace peerlet::lifecycle {
namespace {

struct SettingsInput {
  std::string bytes;
  Error error;
};

// Everything on standard input up to end of file, which comes when the
// launching instance closes its end of the pipe.
SettingsInput readSettingsInput() {
  SettingsInput input;
  // A terminal never delivers the hand-over; waiting on it would hang.
  if (::isatty(STDIN_FILENO) == 1) {
    input.error = Error{"read settings: standard input is a terminal, not the launcher's pipe"};
    return input;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return input;
    if (n < 0) {
      if (errno == EINTR) continue;
      input.error = systemError("read settings from standard input", errno);
      return input;
    }
    input.bytes.append(buffer, static_cast<std::size_t>(n));
    if (input.bytes.size() > kMaxHandOverBytes) {
      input.error = Error{"read settings: more than " + std::to_string(kMaxHandOverBytes) +
                          " bytes on standard input"};
      return input;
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

DetachResult finishDetachInBackground() {
  DetachResult result;
  auto fail = [&result](Error error) {
    result.error = std::move(error);
    return result;
  };

  SettingsInput input = readSettingsInput();
  if (input.error) return fail(std::move(input.error));
  DecodedHandOverSettings decoded = decodeHandOverSettings(input.bytes);
  if (decoded.error) return fail(std::move(decoded.error));

  PidFile pidFile{kPidFileFd, decoded.settings.pidFilePath};
  // The marker can be set by anyone, so make sure descriptor 4 really is the
  // locked PID file before writing into it.
  if (Error error = checkInheritedPidFile(pidFile)) return fail(std::move(error));
  if (Error error = recordPid(pidFile, ::getpid())) return fail(std::move(error));

  if (Error error = putNullDeviceOnStandardInput()) {
    releasePidFile(pidFile);  // the step's own error is the one reported
    return fail(std::move(error));
  }
  ::umask(decoded.settings.fileCreationMask);
  result.pidFile = std::move(pidFile);
  return result;
}

}  // namespace peerlet::lifecycle
