#pragma once
// Starting and reaping the programs under test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace peerlet::test {

struct SpawnOptions {
  std::vector<std::string> argv;      // argv[0] is the program path
  std::string cwd;                    // "" keeps the test's own
  std::vector<std::string> extraEnv;  // "NAME=value" added to the test's environment
  bool captureOutput = true;          // stdout and stderr to pipes, else inherited
  bool stdinFromNull = true;          // else the child's stdin is a pipe held by the caller
};

struct Spawned {
  pid_t pid = -1;
  int stdinFd = -1;  // write end, when stdinFromNull is false
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts a process; the error text is "" on success.
Spawned spawnProcess(const SpawnOptions& options, std::string* error);

struct Finished {
  bool exited = false;  // false: still running at the deadline (then it was killed) or signalled
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal, if any
  std::string out;
  std::string err;
};

// Waits for the process to end, reading its pipes meanwhile; kills it with
// SIGKILL when the deadline passes.
Finished waitProcess(Spawned& process, std::chrono::milliseconds deadline);

// Runs a program to its end.
Finished runProcess(const SpawnOptions& options, std::chrono::milliseconds deadline);

// Makes this process the reaper of its orphaned descendants, so a service that
// detaches from its launcher becomes our child and its exit status can be read.
void becomeSubreaper();

struct Exit {
  bool ended = false;  // false: still running at the deadline
  bool exited = false;
  int status = -1;
  int signal = 0;
};

// Waits for a child or adopted descendant to end and reaps it.
Exit waitForExit(pid_t pid, std::chrono::milliseconds deadline);

// The absolute path of a program found in PATH or the system's sbin
// directories (tests may run without them in PATH); "" when there is none.
std::string findProgram(const std::string& name);

}  // namespace peerlet::test
