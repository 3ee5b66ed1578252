#pragma once
// The background instance's side of the detachment.

#include "lifecycle/detach.h"

namespace peerlet::lifecycle {

// Reads the settings from standard input, records this process's ID in the
// inherited PID file, puts the null device on standard input and sets the
// file-creation mask. On success the result holds the PID file and no child.
Result<Detached> finishDetachInBackground();

}  // namespace peerlet::lifecycle
