/*
 * Moves the process into fresh namespaces with unshare and sets up interfaces through ioctl and
 * netlink, without running outside programs. enterPrivateNetwork() comes first; renameInterface()
 * and addIPv6Address() then act on the network namespace the caller is in, and would change the
 * host's own interfaces if it had not been left. Interface flags go through setUp(), which the
 * loopback setup and the rename share.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "files.h"

namespace peerlet::test {
namespace {

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write call carries the whole text, because the kernel accepts an ID map only as a single
  // write; a short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string enterUserNamespace() {
  // Both IDs are read before unshare: in the new namespace, until a map is written, they would
  // show as the overflow ID.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // The kernel refuses this in a process with more than one thread, so it has to happen before any
  // thread is started.
  if (::unshare(CLONE_NEWUSER) != 0) return sysError("unshare(CLONE_NEWUSER)");
  // An unprivileged process may write gid_map only after setgroups is denied. The result is not
  // tested here; a refusal that matters makes the gid_map write fail.
  writeFile("/proc/self/setgroups", "deny");
  // For user 1000 the map reads "0 1000 1": ID 0 inside stands for 1000 outside, for a range of
  // one ID.
  if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return sysError("writing the user namespace maps");
  }
  return "";
}

// Sets or clears IFF_UP on the interface `name`, through the socket `fd`.
std::string setUp(int fd, const std::string& name, bool up) {
  ifreq ifr{};
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated; a name longer than
  // 15 characters is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and only
  // IFF_UP is changed.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return sysError("SIOCGIFFLAGS " + name);
  ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return sysError("SIOCSIFFLAGS " + name);
  return "";
}

std::string bringLoopbackUp() {
  // The socket only serves as a handle for the ioctl calls; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  std::string err = setUp(fd, "lo", true);
  ::close(fd);
  return err;
}

// A route netlink request to add an address: the header, the address
// message and its attributes.
struct AddAddressRequest {
  nlmsghdr header;
  ifaddrmsg message;
  // Two IPv6 addresses take 40 of these bytes, each a 4-byte attribute header and 16 bytes of
  // data. addAttribute() relies on the room being there.
  char attributes[64];
};

// Appends at the aligned end of the message and moves nlmsg_len past the new attribute, so
// nlmsg_len must already cover the header and the address message. From 24 bytes, two IPv6
// addresses take it to 44 and then 64.
void addAttribute(AddAddressRequest* request, unsigned short type, const void* data,
                  std::size_t size) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(request) +
                                              NLMSG_ALIGN(request->header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), data, size);
  request->header.nlmsg_len =
      NLMSG_ALIGN(request->header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Whether /proc/net/if_inet6 lists `address` on the interface, no longer
// tentative (IFA_F_TENTATIVE: a socket could not be bound to it yet).
bool addressReady(const in6_addr& address, unsigned interfaceIndex) {
  // The table lists an address as 32 hex digits without colons. Each snprintf writes two digits
  // and a zero byte that the next one overwrites; the last zero lands in hex[32].
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", address.s6_addr[i]);
  std::ifstream table("/proc/net/if_inet6");
  std::string listed, index, prefix, scope, flags;
  while (table >> listed >> index >> prefix >> scope >> flags) {
    std::string name;
    // Takes the interface name at the end of the row, so the next read starts at an address again.
    std::getline(table, name);
    // The index is compared too, since the same link-local address can exist on several
    // interfaces.
    if (listed == hex && std::stoul(index, nullptr, 16) == interfaceIndex) {
      return (std::stoul(flags, nullptr, 16) & IFA_F_TENTATIVE) == 0;
    }
  }
  return false;
}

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
  // The old name is gone after the rename, so the interface is brought up under the new one.
  if (err.empty() && up) err = setUp(fd, to, true);
  ::close(fd);
  return err;
}

std::string addIPv6Address(unsigned interfaceIndex, const std::string& address, unsigned prefix) {
  in6_addr parsed;
  if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
    return "not an IPv6 address: " + address;
  AddAddressRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  // NLM_F_ACK makes the kernel answer a success as well, without which recv below would wait for
  // nothing. NLM_F_EXCL turns an address that is already there into an error.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.message.ifa_family = AF_INET6;
  request.message.ifa_prefixlen = static_cast<unsigned char>(prefix);
  // Usable at once: no duplicate detection to wait for.
  request.message.ifa_flags = IFA_F_NODAD;
  request.message.ifa_index = interfaceIndex;
  addAttribute(&request, IFA_LOCAL, &parsed, sizeof parsed);
  addAttribute(&request, IFA_ADDRESS, &parsed, sizeof parsed);

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return sysError("socket(AF_NETLINK)");
  std::string err;
  char reply[4096];
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    err = sysError("RTM_NEWADDR " + address);
  } else if (const ssize_t n = ::recv(fd, reply, sizeof reply, 0); n < 0) {
    err = sysError("RTM_NEWADDR " + address + " reply");
  } else {
    const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
    // An acknowledgement is itself an NLMSG_ERROR message with code 0. A failure carries a negated
    // errno value, such as -EEXIST for a duplicate, hence the sign change for strerror.
    if (!NLMSG_OK(answer, static_cast<unsigned>(n)) || answer->nlmsg_type != NLMSG_ERROR) {
      err = "RTM_NEWADDR " + address + ": no acknowledgement";
    } else if (const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
               code != 0) {
      err = "RTM_NEWADDR " + address + ": " + std::strerror(-code);
    }
  }
  ::close(fd);
  if (!err.empty()) return err;
  if (!waitUntil([&] { return addressReady(parsed, interfaceIndex); }, std::chrono::seconds(10))) {
    return address + " did not become usable";
  }
  return "";
}

std::string enterPrivateNetwork() {
  // The user namespace has to come first: it gives the caller the privileges that the new network
  // namespace and its setup need.
  if (::geteuid() != 0) {
    if (std::string err = enterUserNamespace(); !err.empty()) {
      return "no private network namespace for a non-root user here (" + err + ")";
    }
  }
  // This moves the calling thread only; threads and processes it starts later inherit the
  // namespace, while threads already running stay behind.
  if (::unshare(CLONE_NEWNET) != 0)
    return "no private network namespace here (" + sysError("unshare(CLONE_NEWNET)") + ")";
  if (std::string err = bringLoopbackUp(); !err.empty()) return err;
  return "";
}

}  // namespace peerlet::test
