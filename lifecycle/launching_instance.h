#pragma once
// The launching instance's side of the detachment.

#include "lifecycle/detach.h"

namespace peerlet::lifecycle {

// Opens the null device, the locked PID file and the log file, starts the
// background instance on them and writes it the settings. On success the
// result holds the child's process ID. A failure before the start closes what
// was opened and deletes nothing (a PID file or log file it created stays,
// empty); a failed start releases the PID file.
Result<Detached> launchBackgroundInstance(const DetachSettings& settings);

}  // namespace peerlet::lifecycle
