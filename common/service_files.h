#pragma once
// The files the service keeps in the directory it was launched from.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "common/error.h"
#include "common/open_file.h"
#include "common/owned_fd.h"
#include "common/result.h"

namespace peerlet {

// The service log and the background instance's standard output and error.
inline constexpr const char* kLogFileName = "peerlet.log";
// The locked file holding the background instance's process ID.
inline constexpr const char* kPidFileName = "peerlet.pid";

// The mode the run sequence creates the log file with, should the launcher's
// copy be gone: reduced by the background instance's mask (027) it is 0640,
// the mode the launcher creates it with (DetachSettings::logFileMode).
inline constexpr mode_t kRunSequenceLogFileMode = 0666;

// Opens the log file for appending, as every handle on it does: the
// launcher's, which becomes the background instance's standard output and
// error, and the run sequence's own. Created with `mode`, reduced by the
// file-creation mask, when missing.
inline Result<OwnedFd> openLogFile(const std::string& name, mode_t mode) {
  OwnedFd fd = openOwned(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return systemError("open " + name, errno);
  return fd;
}

}  // namespace peerlet
