#include "service.h"

#include <signal.h>
#include <sys/stat.h>

#include "files.h"
#include "http_client.h"
#include "proc.h"

namespace peerlet::test {

LaunchedService::~LaunchedService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitForExit(pid_, std::chrono::seconds(5));
  }
}

std::string LaunchedService::launch(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PEERLET_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return launchCommand(argv, dir);
}

std::string LaunchedService::launchCommand(const std::vector<std::string>& argv,
                                           const std::string& dir) {
  becomeSubreaper();
  dir_ = dir;
  SpawnOptions options;
  options.argv = argv;
  options.cwd = dir;
  // The launcher detaches: it exits with 0 at once, and the background
  // instance, now our child, replaces the PID file's content with its PID.
  // A PID left by an earlier launch from the same directory, or one showing
  // through while the file is rewritten, is not taken for the new one.
  const std::string pidFile = dir + "/peerlet.pid";
  const std::string before = readFile(pidFile);
  const Finished launcher = runProcess(options, std::chrono::seconds(10));
  if (!launcher.exited || launcher.status != 0) {
    return "the launch failed (status " + std::to_string(launcher.status) + ", signal " +
           std::to_string(launcher.signal) + "): " + launcher.err + "; log: " + log();
  }
  pid_ = waitForChildInPidFile(pidFile, before, std::chrono::seconds(10));
  if (pid_ <= 0) return "no new PID in peerlet.pid after the launch; log: " + log();
  return "";
}

bool LaunchedService::waitUntilServing(std::chrono::milliseconds deadline) {
  return waitForListener("127.0.0.1", 90, deadline);
}

Exit LaunchedService::stop(int signal, std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return {};
  ::kill(pid_, signal);
  return waitForEnd(deadline);
}

Exit LaunchedService::waitForEnd(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return {};
  Exit e = waitForExit(pid_, deadline);
  if (e.ended) pid_ = -1;
  return e;
}

std::string LaunchedService::log() const {
  // A log pointed at a device (such as /dev/full, which reads as endless
  // zeros) has nothing to show and must not be read to its end.
  const std::string path = dir_ + "/peerlet.log";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "(peerlet.log is not a file)";
  return readFile(path);
}

}  // namespace peerlet::test
