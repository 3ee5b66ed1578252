#pragma once
// Running the built binary as another user. The build may live where other
// users cannot reach it (a home directory of mode 0700, as /root is), so
// tests that switch to an unprivileged user run a copy placed where every
// user can: on a disk, so that the copy also keeps a file capability.

#include <memory>
#include <string>

#include "support/files.h"

namespace peerlet::test {

// A copy of an executable in a fresh directory that every user may enter,
// removed with the object.
class ReachableCopy {
 public:
  // Copies `executable`, preferring a directory inside `nearDir` (same disk
  // as the build) and falling back to /var/tmp when others cannot reach it.
  ReachableCopy(const std::string& executable, const std::string& nearDir);

  // "" when the copy is ready, else why not.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::string error_;
};

}  // namespace peerlet::test
