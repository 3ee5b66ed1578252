#pragma once
// The launching instance's side of the detachment.

#include "lifecycle/detach.h"

namespace peerlet::lifecycle {

// Opens the null device, the locked PID file and the log file, starts the
// background instance on them and writes it the settings. On success the
// result holds the child's process ID; failures before the start leave every
// file as it was, a failed start releases the PID file.
DetachResult launchBackgroundInstance(const DetachSettings& settings);

}  // namespace peerlet::lifecycle
