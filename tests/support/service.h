#pragma once
// The built service, launched from a directory as a user would launch it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace peerlet::test {

class LaunchedService {
 public:
  LaunchedService() = default;
  LaunchedService(const LaunchedService&) = delete;
  LaunchedService& operator=(const LaunchedService&) = delete;
  // Kills a service still running (tests stop it themselves when it matters).
  ~LaunchedService();

  // Launches the binary from `dir` with the extra arguments, as a user would:
  // the launcher must exit with 0, and the serving process is the background
  // instance whose PID appears in peerlet.pid. Returns "" or what went wrong
  // (with the launcher's standard error). The test process becomes a
  // subreaper, so the serving process is always its child.
  std::string launch(const std::string& dir, const std::vector<std::string>& args = {});

  // The same with a whole launch command: another copy of the binary, or the
  // binary behind a wrapper that changes its user or limits.
  std::string launchCommand(const std::vector<std::string>& argv, const std::string& dir);

  // Waits until port 90 on 127.0.0.1 accepts connections.
  bool waitUntilServing(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The process that serves (the background instance).
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits for the serving process to end.
  Exit stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Waits for the serving process to end by itself.
  Exit waitForEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The content of peerlet.log (a placeholder text when it is not a regular file).
  std::string log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace peerlet::test
