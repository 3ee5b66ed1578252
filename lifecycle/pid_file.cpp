/*
 * Carries the PID file from locked creation to removal: opened and locked by name, matched against
 * its path once inherited, filled with the process ID, then unlocked and deleted. The functions
 * share a PidFile, whose descriptor carries the lock and whose path serves the identity check, the
 * removal and the error texts. Each stops at its first failure except releasePidFile, which still
 * goes on to close the descriptor.
 */
#include "lifecycle/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/clean_path.h"
#include "common/open_file.h"
#include "common/retry.h"
#include "common/write_all.h"

namespace peerlet::lifecycle {
namespace {

// getcwd(nullptr, 0) allocates its result with malloc, so it must be released with free, not
// delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

int flockRetrying(int fd, int operation) {
  return retryOnEintr([&] { return ::flock(fd, operation); });
}

Error lockWithoutWaiting(int fd, const std::string& path) {
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return Error{std::string(kPidFileLockedText), EWOULDBLOCK};
  return systemError("flock " + path, errno);
}

}  // namespace

Result<PidFile> openAndLockPidFile(std::string_view name, mode_t mode) {
  const std::unique_ptr<char, FreeDeleter> cwd(::getcwd(nullptr, 0));
  if (!cwd) return systemError("getcwd", errno);
  std::string path = joinPath(cwd.get(), name);

  // No O_TRUNC, because the lock is not held yet: truncating here would wipe the PID recorded by a
  // running service.
  OwnedFd fd = openOwned(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
  if (!fd) return systemError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"open " + path + ": not a regular file"};
  if (Error err = lockWithoutWaiting(fd.get(), path)) return err;
  return PidFile{std::move(fd), std::move(path)};
}

Error checkInheritedPidFile(const PidFile& file) {
  const std::string descriptor = "descriptor " + std::to_string(file.fd.get());
  struct stat held;
  if (::fstat(file.fd.get(), &held) != 0) return systemError("PID file " + descriptor, errno);
  struct stat named;
  // lstat does not follow a symbolic link, so a link put at the path is compared by its own inode
  // and fails the match below.
  if (::lstat(file.path.c_str(), &named) != 0) return systemError("stat " + file.path, errno);
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Error{"PID file " + descriptor + " is not " + file.path};
  }
  return lockWithoutWaiting(file.fd.get(), file.path);
}

Error recordPid(const PidFile& file, pid_t pid) {
  const int fd = file.fd.get();
  if (::lseek(fd, 0, SEEK_SET) != 0) return systemError("seek " + file.path, errno);
  const std::string digits = std::to_string(pid);
  // Overwrites first and truncates after: with "12345" in the file, PID 678 gives "67845", and
  // cutting to three bytes leaves "678".
  if (Error error = writeAll(fd, digits, "write " + file.path)) return error;
  if (retryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(digits.size())); }) != 0) {
    return systemError("truncate " + file.path, errno);
  }
  if (retryOnEintr([&] { return ::fsync(fd); }) != 0)
    return systemError("fsync " + file.path, errno);
  return {};
}

Error releasePidFile(PidFile& file) {
  Error first;
  if (flockRetrying(file.fd.get(), LOCK_UN) != 0) {
    first = systemError("unlock " + file.path, errno);
  } else if (::unlink(file.path.c_str()) != 0) {
    first = systemError("remove " + file.path, errno);
  }
  // No retry on EINTR: on Linux the descriptor is gone either way.
  const int fd = file.fd.release();
  // A close error counts only when the steps before it succeeded, so the earliest failure is the
  // one returned.
  if (fd >= 0 && ::close(fd) != 0 && !first) first = systemError("close " + file.path, errno);
  return first;
}

}  // namespace peerlet::lifecycle
