#include "support/other_users.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace peerlet::test {

bool othersCanReach(std::string path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return true;
    path.resize(slash);
  }
}

namespace {

// A TempDir under `base`: TempDir takes its parent from TMPDIR.
std::unique_ptr<TempDir> tempDirUnder(const std::string& base) {
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  auto dir = std::make_unique<TempDir>();
  if (saved) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return dir;
}

}  // namespace

ReachableCopy::ReachableCopy(const std::string& executable, const std::string& nearDir) {
  const std::string base = othersCanReach(nearDir) ? nearDir : "/var/tmp";
  dir_ = tempDirUnder(base);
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
  if (ec || ::chmod(path_.c_str(), 0755) != 0) {
    error_ = "cannot copy " + executable + ": " + ec.message();
    return;
  }
  if (!othersCanReach(path_)) error_ = "other users cannot reach " + path_;
}

}  // namespace peerlet::test
