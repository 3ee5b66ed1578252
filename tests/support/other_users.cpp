/*
 * Picks a base directory that other users can pass through, makes a temporary directory there,
 * copies the executable into it and opens both with mode 0755. The constructor stops at the first
 * step that fails, and its last step tests the finished path as a whole, including the directories
 * above the copy.
 */
#include "support/other_users.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace peerlet::test {
namespace {

// True when `path` and every directory above it let other users through.
bool othersCanReach(std::string path) {
  // For "/a/b/c" this tests "/a/b/c", "/a/b" and "/a", then stops without testing "/". The execute
  // bit means running for a file and passing through for a directory. A path that cannot be
  // examined counts as out of reach.
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return true;
    path.resize(slash);
  }
}

}  // namespace

ReachableCopy::ReachableCopy(const std::string& executable, const std::string& nearDir) {
  const std::string base = othersCanReach(nearDir) ? nearDir : "/var/tmp";
  dir_ = std::make_unique<TempDir>(base);
  if (dir_->path().empty()) {
    error_ = "cannot make a directory under " + base;
    return;
  }
  if (::chmod(dir_->path().c_str(), 0755) != 0) {
    error_ = "cannot open " + dir_->path() + " to other users";
    return;
  }
  path_ = dir_->file(std::filesystem::path(executable).filename());
  std::error_code ec;
  std::filesystem::copy_file(executable, path_, ec);
  if (ec) {
    error_ = "cannot copy " + executable + ": " + ec.message();
    return;
  }
  // The copy may have taken over a narrower mode from the source, so it is set explicitly.
  if (::chmod(path_.c_str(), 0755) != 0) {
    error_ = "cannot open " + path_ + " to other users: " + std::strerror(errno);
    return;
  }
  if (!othersCanReach(path_)) error_ = "other users cannot reach " + path_;
}

}  // namespace peerlet::test
