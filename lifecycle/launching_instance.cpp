#include "lifecycle/launching_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/owned_fd.h"
#include "lifecycle/settings_codec.h"
#include "lifecycle/start_process.h"

extern char** environ;

namespace peerlet::lifecycle {
namespace {

struct ExecutablePath {
  std::string path;
  Error error;
};

ExecutablePath runningExecutablePath() {
  ExecutablePath result;
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      result.error = systemError("readlink /proc/self/exe", errno);
      return result;
    }
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      result.path = std::move(buffer);
      return result;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool namesVariable(std::string_view entry, std::string_view name) {
  return entry.substr(0, entry.find('=')) == name;
}

// This process's environment with the marker set to "1" as the last entry.
// A marker already present with another value is dropped first: the
// background instance must see exactly one marker, and it must be "1".
std::vector<std::string> backgroundEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!namesVariable(*entry, kBackgroundInstanceMarker)) env.emplace_back(*entry);
  }
  env.push_back(std::string(kBackgroundInstanceMarker) + "=1");
  return env;
}

int openForService(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write settings to the background instance", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes to the pipe with SIGPIPE held back, so a background instance that has
// already died gives an error value instead of killing the launcher.
Error writeWithoutSIGPIPE(int fd, std::string_view bytes) {
  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous)) {
    return systemError("block SIGPIPE", rc);
  }
  const bool wasPending = [&] {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }();
  Error error = writeAll(fd, bytes);
  if (error && !wasPending && sigismember(&previous, SIGPIPE) == 0) {
    // Take away the SIGPIPE the failed write raised before unblocking.
    const timespec immediately{0, 0};
    ::sigtimedwait(&pipeOnly, nullptr, &immediately);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

DetachResult launchBackgroundInstance(const DetachSettings& settings) {
  DetachResult result;
  auto fail = [&result](Error error) {
    result.error = std::move(error);
    return result;
  };

  ExecutablePath executable = runningExecutablePath();
  if (executable.error) return fail(std::move(executable.error));
  std::vector<std::string> environment = backgroundEnvironment();

  // From here on every early return closes what was opened so far and
  // deletes nothing, so a PID file that belongs to a running service stays.
  OwnedFd nullDevice(openForService("/dev/null", O_RDONLY));
  if (!nullDevice) return fail(systemError("open /dev/null", errno));

  OpenedPidFile opened = openAndLockPidFile(settings.pidFileName, settings.pidFileMode);
  if (opened.error) return fail(std::move(opened.error));
  PidFile pidFile = std::move(opened.file);
  OwnedFd pidFileFd(pidFile.fd);

  OwnedFd logFile(
      openForService(settings.logFileName, O_WRONLY | O_CREAT | O_APPEND, settings.logFileMode));
  if (!logFile) return fail(systemError("open " + settings.logFileName, errno));

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  OwnedFd readEnd(pipeEnds[0]);
  OwnedFd writeEnd(pipeEnds[1]);

  StartRequest request;
  request.executable = executable.path;
  request.arguments = settings.arguments;
  request.environment = std::move(environment);
  request.workingDirectory = settings.workingDirectory;
  request.descriptors = {readEnd.get(), logFile.get(), logFile.get(), nullDevice.get(),
                         pidFileFd.get()};
  Started started = startInNewSession(request);
  if (started.error) {
    pidFile.fd = pidFileFd.release();
    releasePidFile(pidFile);  // the start error is the one reported
    return fail(std::move(started.error));
  }

  readEnd.reset();
  Error handOverError = writeWithoutSIGPIPE(
      writeEnd.get(), encodeHandOverSettings({pidFile.path, settings.fileCreationMask}));

  // The lock stays held through the background instance's descriptor 4.
  writeEnd.reset();
  logFile.reset();
  nullDevice.reset();
  pidFileFd.reset();
  result.child = started.pid;
  result.error = std::move(handOverError);
  return result;
}

}  // namespace peerlet::lifecycle
