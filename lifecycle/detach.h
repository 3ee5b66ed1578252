#pragma once
// Background detachment. The same executable plays two roles, told apart by a
// marker in the environment (kBackgroundInstanceMarker):
//  - the launching instance, started by a user or a script, locks the PID
//    file, re-launches itself as a detached process and hands it the
//    settings;
//  - the background instance finishes the detachment on its side and then
//    goes on with the run sequence.

#include <sys/types.h>

#include <optional>

#include "common/result.h"
#include "lifecycle/detach_settings.h"
#include "lifecycle/pid_file.h"

namespace peerlet::lifecycle {

// What a successful detachment leaves each role.
struct Detached {
  // Launching instance: the started background instance, after which the
  // launcher exits 0. Empty in the background instance.
  std::optional<pid_t> child;
  // Background instance: the inherited, locked PID file holding this
  // process's ID, for releasePidFile at the end of the stop sequence.
  PidFile pidFile;
};

// Called once, first thing in main. On an error the launcher, or the
// background instance, must end with it: a background instance that was
// started beside a failed hand-over ends by itself, unable to read its
// settings.
Result<Detached> detachToBackground(const DetachSettings& settings);

}  // namespace peerlet::lifecycle
