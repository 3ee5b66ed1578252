#include "lifecycle/launching_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/open_file.h"
#include "common/owned_fd.h"
#include "common/service_files.h"
#include "common/service_notify.h"
#include "common/write_all.h"
#include "lifecycle/settings_codec.h"
#include "lifecycle/start_process.h"

extern char** environ;

namespace peerlet::lifecycle {
namespace {

Result<std::string> runningExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return systemError("readlink /proc/self/exe", errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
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
  Error error = writeAll(fd, bytes, "write settings to the background instance");
  if (error && !wasPending && sigismember(&previous, SIGPIPE) == 0) {
    // Take away the SIGPIPE the failed write raised before unblocking.
    const timespec immediately{0, 0};
    ::sigtimedwait(&pipeOnly, nullptr, &immediately);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

Result<Detached> launchBackgroundInstance(const DetachSettings& settings) {
  Result<std::string> executable = runningExecutablePath();
  if (!executable.ok()) return std::move(executable).error();
  std::vector<std::string> environment = backgroundEnvironment();

  // From here on every early return closes what was opened so far and
  // deletes nothing, so a PID file that belongs to a running service stays.
  const OwnedFd nullDevice = openOwned("/dev/null", O_RDONLY);
  if (!nullDevice) return systemError("open /dev/null", errno);

  Result<PidFile> pidFile = openAndLockPidFile(settings.pidFileName, settings.pidFileMode);
  if (!pidFile.ok()) return std::move(pidFile).error();

  Result<OwnedFd> openedLog = openLogFile(settings.logFileName, settings.logFileMode);
  if (!openedLog.ok()) return std::move(openedLog).error();
  const OwnedFd logFile = std::move(openedLog).value();

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  OwnedFd readEnd(pipeEnds[0]);
  const OwnedFd writeEnd(pipeEnds[1]);

  StartRequest request;
  request.executable = std::move(executable).value();
  request.arguments = settings.arguments;
  request.environment = std::move(environment);
  request.workingDirectory = settings.workingDirectory;
  request.descriptors = {readEnd.get(), logFile.get(), logFile.get(), nullDevice.get(),
                         pidFile->fd.get()};
  // Not this process's child: a service manager told below that it is the
  // service's main process has it as its own. The launch is the first thing
  // the program does, so this process has one thread, as the fork needs.
  const Result<pid_t> child = startOrphanInNewSession(request);
  if (!child.ok()) {
    ignore(releasePidFile(pidFile.value()));  // the start error is the one reported
    return child.error();
  }

  // Named before the child can read its settings and go on, so a service
  // manager knows it as the service before it reports, and before this
  // process exits.
  notifyMainProcess(child.value());

  // Only the child may hold the read end: with it gone, a child that died
  // makes the write fail instead of blocking.
  readEnd.reset();
  if (Error error = writeWithoutSIGPIPE(
          writeEnd.get(), encodeHandOverSettings({pidFile->path, settings.fileCreationMask}))) {
    return error;
  }
  // Every descriptor closes on return; the lock stays held through the
  // background instance's descriptor 4.
  return Detached{child.value(), PidFile{}};
}

}  // namespace peerlet::lifecycle
