#include "service.h"

#include <signal.h>

#include "files.h"
#include "http_client.h"

namespace peerlet::test {

LaunchedService::~LaunchedService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitForExit(pid_, std::chrono::seconds(5));
  }
}

std::string LaunchedService::launch(const std::string& dir, const std::vector<std::string>& args) {
  becomeSubreaper();
  dir_ = dir;
  SpawnOptions options;
  options.argv = {PEERLET_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  // The service's own output lands in its log file, as it does once detached.
  options.outputFile = dir + "/peerlet.log";
  std::string error;
  Spawned child = spawnProcess(options, &error);
  if (child.pid < 0) return error;
  // The launcher detaches: it exits at once and the background instance's
  // PID appears in the PID file. A binary that serves in the foreground is
  // itself the serving process.
  const Exit launcher = waitForExit(child.pid, std::chrono::seconds(10));
  if (!launcher.ended) {
    pid_ = child.pid;
    return "";
  }
  if (!launcher.exited || launcher.status != 0) {
    return "the launch failed with status " + std::to_string(launcher.status) + ": " + log();
  }
  std::string digits;
  waitUntil(
      [&] {
        digits = readFile(dir + "/peerlet.pid");
        return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      },
      std::chrono::seconds(10));
  if (digits.empty()) return "no PID in peerlet.pid after the launch: " + log();
  pid_ = static_cast<pid_t>(std::stol(digits));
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
  return readFile(dir_ + "/peerlet.log");
}

}  // namespace peerlet::test
