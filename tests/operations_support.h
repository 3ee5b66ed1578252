#pragma once
// Helpers for the operations tests: where the sources and the build are,
// finding system tools, and launching a service binary of the test's
// choosing (a copy with a capability, a packaged one) through a wrapper
// command such as setpriv.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace peerlet::test::operations {

// A file of the source tree, by its path relative to the repository root.
std::string sourcePath(const std::string& relative);

// The top-level build directory, on the same disk as the build.
std::string buildDir();

// The absolute path of a program found in PATH or the system's sbin
// directories (tests may run without them in PATH); "" when there is none.
std::string findProgram(const std::string& name);

// Replaces every occurrence of `from`; *count gets how many there were.
std::string replaceAll(std::string text, std::string_view from, std::string_view to, int* count);

// Runs argv to its end in `cwd` (or the test's own directory), output captured.
Finished runTool(const std::vector<std::string>& argv, const std::string& cwd = "",
                 const std::vector<std::string>& extraEnv = {});

// One line for a failure message: exit status and both outputs.
std::string describe(const Finished& run);

// A detached service: `argv` is run in the launch directory and must exit 0
// at once; the background instance it leaves is found through peerlet.pid.
// The test process becomes a subreaper, so that instance is its child.
class DetachedService {
 public:
  DetachedService() = default;
  DetachedService(const DetachedService&) = delete;
  DetachedService& operator=(const DetachedService&) = delete;
  // Kills and reaps a background instance still running.
  ~DetachedService();

  // Returns "" or what went wrong.
  std::string launch(const std::vector<std::string>& argv, const std::string& dir);

  pid_t pid() const { return pid_; }
  std::string log() const;

  // Sends the signal and reaps the background instance.
  Exit stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reaps the background instance once it ends by itself.
  Exit waitForEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// GET / on 127.0.0.1:90, waiting up to the deadline for the listener;
// the reply body, or "" when nothing answered.
std::string askAddress(std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace peerlet::test::operations
