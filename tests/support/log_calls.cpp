#include "log_calls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace peerlet::test {
namespace {

std::atomic<int> watched{-1};
std::mutex hookMutex;
LogCalls::Hook* activeHook = nullptr;  // guarded by hookMutex
std::size_t calls = 0;                 // guarded by hookMutex
thread_local bool inHook = false;

template <typename Function>
Function* real(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Function*>(symbol);
}

// Runs the hook for a call on `fd`; false when the call must fail (errno set).
bool before(int fd, const char* name, std::size_t bytes, std::size_t* writeAtMost) {
  if (fd < 0 || fd != watched.load(std::memory_order_acquire) || inHook) return true;
  std::lock_guard<std::mutex> guard(hookMutex);
  if (activeHook == nullptr) return true;
  LogCall call{name, calls++, bytes};
  inHook = true;
  (*activeHook)(call);
  inHook = false;
  if (writeAtMost != nullptr && call.writeAtMost < *writeAtMost) *writeAtMost = call.writeAtMost;
  if (call.failWith == 0) return true;
  errno = call.failWith;
  return false;
}

}  // namespace

LogCalls::LogCalls(int fd, Hook hook) {
  std::lock_guard<std::mutex> guard(hookMutex);
  activeHook = new Hook(std::move(hook));
  calls = 0;
  watched.store(fd, std::memory_order_release);
}

LogCalls::~LogCalls() {
  watched.store(-1, std::memory_order_release);
  std::lock_guard<std::mutex> guard(hookMutex);
  delete activeHook;
  activeHook = nullptr;
}

std::size_t LogCalls::count() const {
  std::lock_guard<std::mutex> guard(hookMutex);
  return calls;
}

int descriptorOpenOn(const std::string& path) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
      found = std::atoi(entry->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace peerlet::test

using peerlet::test::before;

extern "C" ssize_t write(int fd, const void* data, size_t length) {
  static auto* next = peerlet::test::real<ssize_t(int, const void*, size_t)>("write");
  std::size_t allowed = length;
  if (!before(fd, "write", length, &allowed)) return -1;
  return next(fd, data, allowed);
}

extern "C" int fstat(int fd, struct stat* status) noexcept {
  static auto* next = peerlet::test::real<int(int, struct stat*)>("fstat");
  if (!before(fd, "fstat", 0, nullptr)) return -1;
  return next(fd, status);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
  static auto* next = peerlet::test::real<off_t(int, off_t, int)>("lseek");
  if (!before(fd, "lseek", 0, nullptr)) return -1;
  return next(fd, offset, whence);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static auto* next = peerlet::test::real<int(int, int, off_t, off_t)>("fallocate");
  if (!before(fd, "fallocate", static_cast<std::size_t>(length), nullptr)) return -1;
  return next(fd, mode, offset, length);
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  static auto* next = peerlet::test::real<int(int, off_t)>("ftruncate");
  if (!before(fd, "ftruncate", 0, nullptr)) return -1;
  return next(fd, length);
}
