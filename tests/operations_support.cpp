/*
 * Gives the operations tests their paths, edited config text, finished tool runs and the service's
 * reply on port 90, all as plain values that the tests judge.
 */
#include "operations_support.h"

#include <signal.h>
#include <unistd.h>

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

std::string replaceAll(std::string text, std::string_view from, std::string_view to, int* count) {
  *count = 0;
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again: "a" to "aa" turns "aa" into "aaaa", count 2. An empty `from` would never stop
  // matching.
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

std::string askAddress(std::chrono::milliseconds deadline) {
  if (!waitForListener("127.0.0.1", 90, deadline)) return "";
  const Response r =
      exchange("127.0.0.1", 90, "GET / HTTP/1.1\r\nHost: peerlet\r\nConnection: close\r\n\r\n");
  // A missing listener, a reply cut short and a status other than 200 all look alike to the
  // caller: "".
  return r.complete && r.status == 200 ? r.body : "";
}

}  // namespace peerlet::test::operations
