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

#include "common/error.h"
#include "lifecycle/detach_settings.h"
#include "lifecycle/pid_file.h"

namespace peerlet::lifecycle {

struct DetachResult {
  // Launching instance: the started background instance. Also set beside an
  // error when only the hand-over of the settings failed.
  std::optional<pid_t> child;
  Error error;
  // Background instance, on success: the inherited, locked PID file holding
  // this process's ID, for releasePidFile at the end of the stop sequence.
  PidFile pidFile;
};

// Called once, first thing in main. Launching instance: a handle (and exit 0)
// or an error. Background instance: neither handle nor error when it may
// continue as the service, else an error.
DetachResult detachToBackground(const DetachSettings& settings);

}  // namespace peerlet::lifecycle
