/*
 * Mounts a size-limited tmpfs on a temporary directory in a private mount namespace, then fills or
 * empties it through a single filler file. The constructor stops at the first failing step and
 * keeps the reason in error_. mounted_ is set only after the mount succeeds, so the destructor
 * never unmounts anything else.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace peerlet::test {
namespace {

constexpr const char* kFiller = "filler";

}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) {
    error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return;
  }
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = std::string("making / private: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH works even while files on the disk are open, where a plain unmount would fail with
  // EBUSY.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const int fd = ::open(file(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char block[512] = {};
  ssize_t n;
  while ((n = ::write(fd, block, sizeof block)) > 0) {
  }
  // Evaluated before close, which may change errno.
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

bool SmallDisk::free() {
  return ::truncate(file(kFiller).c_str(), 0) == 0;
}

}  // namespace peerlet::test
