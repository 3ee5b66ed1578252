#include "lifecycle/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/clean_path.h"
#include "lifecycle/owned_fd.h"

namespace peerlet::lifecycle {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

int flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Error lockWithoutWaiting(int fd, const std::string& path) {
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return Error{std::string(kPidFileLockedText)};
  return systemError("flock " + path, errno);
}

}  // namespace

OpenedPidFile openAndLockPidFile(std::string_view name, mode_t mode) {
  OpenedPidFile opened;
  const std::unique_ptr<char, FreeDeleter> cwd(::getcwd(nullptr, 0));
  if (!cwd) {
    opened.error = systemError("getcwd", errno);
    return opened;
  }
  const std::string path = joinPath(cwd.get(), name);

  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (!fd) {
    opened.error = systemError("open " + path, errno);
    return opened;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    opened.error = systemError("stat " + path, errno);
    return opened;
  }
  if (!S_ISREG(st.st_mode)) {
    opened.error = Error{"open " + path + ": not a regular file"};
    return opened;
  }
  if (Error err = lockWithoutWaiting(fd.get(), path)) {
    opened.error = std::move(err);
    return opened;
  }
  opened.file = PidFile{fd.release(), path};
  return opened;
}

Error checkInheritedPidFile(const PidFile& file) {
  const std::string descriptor = "descriptor " + std::to_string(file.fd);
  struct stat held;
  if (::fstat(file.fd, &held) != 0) return systemError("PID file " + descriptor, errno);
  struct stat named;
  if (::lstat(file.path.c_str(), &named) != 0) return systemError("stat " + file.path, errno);
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Error{"PID file " + descriptor + " is not " + file.path};
  }
  return lockWithoutWaiting(file.fd, file.path);
}

Error recordPid(const PidFile& file, pid_t pid) {
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return systemError("seek " + file.path, errno);
  const std::string digits = std::to_string(pid);
  std::size_t written = 0;
  while (written < digits.size()) {
    const ssize_t n = ::write(file.fd, digits.data() + written, digits.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + file.path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::ftruncate(file.fd, static_cast<off_t>(digits.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return systemError("truncate " + file.path, errno);
  do {
    rc = ::fsync(file.fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return systemError("fsync " + file.path, errno);
  return {};
}

Error releasePidFile(PidFile& file) {
  Error first;
  if (flockRetrying(file.fd, LOCK_UN) != 0) {
    first = systemError("unlock " + file.path, errno);
  } else if (::unlink(file.path.c_str()) != 0) {
    first = systemError("remove " + file.path, errno);
  }
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (file.fd >= 0 && ::close(file.fd) != 0 && !first) {
    first = systemError("close " + file.path, errno);
  }
  file.fd = -1;
  return first;
}

}  // namespace peerlet::lifecycle
