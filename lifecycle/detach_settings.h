#pragma once
// The fixed settings of the background detachment. There is no configuration:
// every value here is the one the service always uses.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/service_files.h"

namespace peerlet::lifecycle {

struct DetachSettings {
  // Relative to the launching instance's current directory.
  std::string pidFileName = kPidFileName;
  mode_t pidFileMode = 0644;
  // Becomes the background instance's standard output and standard error.
  std::string logFileName = kLogFileName;
  mode_t logFileMode = 0640;
  // Resolved against the launching instance's current directory, so the
  // background instance works in the directory it was launched from.
  std::string workingDirectory = "./";
  // Set by the background instance for the rest of its life.
  mode_t fileCreationMask = 027;
  // The background instance's whole argument list, element 0 included.
  std::vector<std::string> arguments = {"[peerlet]"};
};

inline DetachSettings defaultDetachSettings() {
  return DetachSettings{};
}

// The environment variable that marks the background instance: a process
// whose environment holds it with exactly the value "1" finishes the
// detachment instead of launching.
inline constexpr const char* kBackgroundInstanceMarker = "PEERLET_BACKGROUND_INSTANCE";

// Descriptors the background instance starts with, beside 0 (the settings
// pipe) and 1 and 2 (the log file).
inline constexpr int kNullDeviceFd = 3;
inline constexpr int kPidFileFd = 4;
inline constexpr int kInheritedFdCount = 5;

}  // namespace peerlet::lifecycle
