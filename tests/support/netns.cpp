#include "netns.h"

#include <arpa/inet.h>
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

// Sets or clears IFF_UP on the interface `name`, through the socket `fd`.
std::string setUp(int fd, const std::string& name, bool up) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return sysError("SIOCGIFFLAGS " + name);
  ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return sysError("SIOCSIFFLAGS " + name);
  return "";
}

std::string bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  std::string err = setUp(fd, "lo", true);
  ::close(fd);
  return err;
}

// The kernel's request to add an IPv6 address (struct in6_ifreq).
struct IPv6AddressRequest {
  in6_addr address;
  uint32_t prefix;
  int interfaceIndex;
};

}  // namespace

std::string renameInterface(const std::string& from, const std::string& to, bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  std::string err = setUp(fd, from, false);
  if (err.empty()) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, from.c_str(), IFNAMSIZ - 1);
    std::strncpy(ifr.ifr_newname, to.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCSIFNAME, &ifr) != 0) err = sysError("SIOCSIFNAME");
  }
  if (err.empty() && up) err = setUp(fd, to, true);
  ::close(fd);
  return err;
}

std::string addIPv6Address(unsigned interfaceIndex, const std::string& address, unsigned prefix) {
  IPv6AddressRequest request{};
  if (::inet_pton(AF_INET6, address.c_str(), &request.address) != 1) {
    return "not an IPv6 address: " + address;
  }
  request.prefix = prefix;
  request.interfaceIndex = static_cast<int>(interfaceIndex);
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  std::string err;
  if (::ioctl(fd, SIOCSIFADDR, &request) != 0) err = sysError("SIOCSIFADDR " + address);
  ::close(fd);
  return err;
}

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
