#pragma once
// Starting the background instance: a new process in a new session running a
// given executable with exactly the descriptors 0 to 4 it is given.

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "common/result.h"
#include "lifecycle/detach_settings.h"

namespace peerlet::lifecycle {

struct StartRequest {
  std::string executable;                // absolute path
  std::vector<std::string> arguments;    // element 0 included
  std::vector<std::string> environment;  // "NAME=value" entries
  std::string workingDirectory;
  // The open files that become the new process's descriptors 0, 1, 2, ...;
  // the same descriptor may appear more than once.
  std::array<int, kInheritedFdCount> descriptors{};
};

// The new process is session and process-group leader without a controlling
// terminal, has every signal at its default action and none blocked, and
// holds no descriptor but the ones requested, whatever this process has open.
// The result is its process ID.
Result<pid_t> startInNewSession(const StartRequest& request);

// The same start, made by an intermediate process that exits right after
// it, so the new process is never this process's child: before this
// returns it belongs to the process that reaps this one's orphans (the
// service manager, or init). A service manager told that it is the
// service's main process then has it as its own child. Only for a process
// with one thread (it forks).
Result<pid_t> startOrphanInNewSession(const StartRequest& request);

}  // namespace peerlet::lifecycle
