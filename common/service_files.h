#pragma once
// The files the service keeps in the directory it was launched from.

namespace peerlet {

// The service log and the background instance's standard output and error.
inline constexpr const char* kLogFileName = "peerlet.log";
// The locked file holding the background instance's process ID.
inline constexpr const char* kPidFileName = "peerlet.pid";

}  // namespace peerlet
