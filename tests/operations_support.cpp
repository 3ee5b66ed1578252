#include "operations_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/files.h"
#include "support/http_client.h"

namespace peerlet::test::operations {

using namespace std::chrono_literals;

std::string sourcePath(const std::string& relative) {
  return std::string(PEERLET_SOURCE_DIR) + "/" + relative;
}

std::string buildDir() {
  return PEERLET_BUILD_DIR;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") +
                          ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to, int* count) {
  *count = 0;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++*count;
  }
  return text;
}

Finished runTool(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& extraEnv) {
  SpawnOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.extraEnv = extraEnv;
  return runProcess(options, 60s);
}

std::string describe(const Finished& run) {
  std::string what = run.exited ? "exit status " + std::to_string(run.status)
                                : "ended by signal " + std::to_string(run.signal);
  return what + "; stdout: " + run.out + "; stderr: " + run.err;
}

DetachedService::~DetachedService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitForExit(pid_, 5s);
  }
}

std::string DetachedService::launch(const std::vector<std::string>& argv, const std::string& dir) {
  becomeSubreaper();
  dir_ = dir;
  const Finished launcher = runTool(argv, dir);
  if (!launcher.exited || launcher.status != 0) {
    return "the launch failed (" + describe(launcher) + "); log: " + log();
  }
  // The launcher has created the PID file; the background instance fills
  // in its own PID a moment later.
  std::string digits;
  waitUntil(
      [&] {
        digits = readFile(dir + "/peerlet.pid");
        return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      },
      10s);
  if (digits.empty()) return "no PID in peerlet.pid after the launch; log: " + log();
  pid_ = static_cast<pid_t>(std::stol(digits));
  return "";
}

std::string DetachedService::log() const {
  return readFile(dir_ + "/peerlet.log");
}

Exit DetachedService::stop(int signal, std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return {};
  ::kill(pid_, signal);
  return waitForEnd(deadline);
}

Exit DetachedService::waitForEnd(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return {};
  const Exit e = waitForExit(pid_, deadline);
  if (e.ended) pid_ = -1;
  return e;
}

std::string askAddress(std::chrono::milliseconds deadline) {
  if (!waitForListener("127.0.0.1", 90, deadline)) return "";
  const Response r =
      exchange("127.0.0.1", 90, "GET / HTTP/1.1\r\nHost: peerlet\r\nConnection: close\r\n\r\n");
  return r.complete && r.status == 200 ? r.body : "";
}

}  // namespace peerlet::test::operations
