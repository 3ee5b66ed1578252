#pragma once
// The background instance's side of the detachment.

#include "lifecycle/detach.h"

namespace peerlet::lifecycle {

// Reads the settings from standard input, records this process's ID in the
// inherited PID file, puts the null device on standard input and sets the
// file-creation mask. Neither handle nor error on success.
DetachResult finishDetachInBackground();

}  // namespace peerlet::lifecycle
