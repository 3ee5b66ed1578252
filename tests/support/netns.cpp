#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace peerlet::test {
namespace {

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string enterUserNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return sysError("unshare(CLONE_NEWUSER)");
  writeFile("/proc/self/setgroups", "deny");
  if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return sysError("writing the user namespace maps");
  }
  return "";
}

std::string bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = sysError("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = sysError("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string enterPrivateNetwork() {
  if (::geteuid() != 0) {
    if (std::string err = enterUserNamespace(); !err.empty()) {
      return "no private network namespace for a non-root user here (" + err + ")";
    }
  }
  if (::unshare(CLONE_NEWNET) != 0)
    return "no private network namespace here (" + sysError("unshare(CLONE_NEWNET)") + ")";
  if (std::string err = bringLoopbackUp(); !err.empty()) return err;
  return "";
}

}  // namespace peerlet::test
