#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "common/owned_fd.h"

namespace peerlet::server {
namespace {

struct ParsedAddress {
  bool any = false;  // ":PORT"
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The whole text must be a decimal number up to 65535: "90" passes, while "", "90x", "-1" and
// "70000" fail and leave *port untouched. Port 0 is accepted.
bool parsePort(std::string_view text, uint16_t* port) {
  unsigned value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Splits at the last colon, so "[::1]:90" gives the host "[::1]" and port 90. Hosts are numeric
// only, as inet_pton looks up no names: "localhost:90" is refused, and so is "::1:90", whose
// unbracketed host is tried as IPv4.
bool parseAddress(std::string_view address, ParsedAddress* parsed) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint16_t port;
  if (!parsePort(address.substr(colon + 1), &port)) return false;
  std::string host(address.substr(0, colon));
  if (host.empty()) {
    parsed->any = true;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed->storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_any;
    parsed->length = sizeof *v6;
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed->storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    parsed->length = sizeof *v6;
    return ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed->storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  parsed->length = sizeof *v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

// Falls back from a dual-stack socket to IPv4 "any" where IPv6 is missing.
void useIPv4Any(ParsedAddress* parsed) {
  // Already in network byte order, so it is copied without htons, and read before the storage is
  // cleared.
  const uint16_t port = reinterpret_cast<sockaddr_in6*>(&parsed->storage)->sin6_port;
  parsed->storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed->storage);
  v4->sin_family = AF_INET;
  v4->sin_port = port;
  v4->sin_addr.s_addr = htonl(INADDR_ANY);
  parsed->length = sizeof *v4;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Binds a name in the abstract namespace of local sockets for `addressText`:
// taken while another instance of this program listens there.
Error claimAddress(const std::string& addressText, const std::string& prefix, OwnedFd* claim) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError(prefix + "socket", errno);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "peerlet listen tcp " + addressText;
  // sun_path[0] stays 0: an abstract name, gone with the socket.
  const std::size_t length = std::min(text.size(), sizeof name.sun_path - 1);
  std::memcpy(name.sun_path + 1, text.data(), length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&name), size) != 0) {
    return systemError(prefix + "bind", errno);
  }
  *claim = std::move(fd);
  return {};
}

// A socket of the address's family, falling back to IPv4 "any" where
// IPv6 is missing.
OwnedFd openSocket(ParsedAddress* parsed) {
  const int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  OwnedFd fd(::socket(parsed->storage.ss_family, type, 0));
  if (!fd && parsed->any && errno == EAFNOSUPPORT) {
    useIPv4Any(parsed);
    fd.reset(::socket(AF_INET, type, 0));
  }
  return fd;
}

// The options every socket bound to the address takes; false with errno set.
bool setOptions(int fd, const ParsedAddress& parsed, bool reusePort) {
  const int on = 1, off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return false;
  if (parsed.storage.ss_family == AF_INET6 && parsed.any &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return false;
  }
  return true;
}

void setPort(ParsedAddress* parsed, int port) {
  const auto network = htons(static_cast<uint16_t>(port));
  if (parsed->storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&parsed->storage)->sin6_port = network;
  } else {
    reinterpret_cast<sockaddr_in*>(&parsed->storage)->sin_port = network;
  }
}

int portOf(const ParsedAddress& parsed) {
  if (parsed.storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&parsed.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&parsed.storage)->sin_port);
}

std::string addressTextOf(std::string_view address, const ParsedAddress& parsed, int port) {
  std::string text = parsed.storage.ss_family == AF_INET6 ? "[::]" : "0.0.0.0";
  if (!parsed.any) text = std::string(address.substr(0, address.rfind(':')));
  return text + ":" + std::to_string(port);
}

}  // namespace

void Listener::close() {
  fds.clear();
  claim.reset();
}

Error openListener(std::string_view address, unsigned count, Listener* listener) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  ParsedAddress parsed;
  if (!parseAddress(address, &parsed)) return Error{prefix + "invalid address"};
  const auto fail = [&prefix](const char* what) { return systemError(prefix + what, errno); };

  // The probe: bound without SO_REUSEPORT, it fails while any other socket
  // holds the address, whatever its options and its owner.
  OwnedFd probe = openSocket(&parsed);
  if (!probe) return fail("socket");
  if (!setOptions(probe.get(), parsed, false)) return fail("setsockopt");
  // A given port is claimed first, so of two instances starting at once the
  // second stops here and leaves the first to bind; an ephemeral one once
  // the probe has it.
  OwnedFd claim;
  const bool ephemeral = portOf(parsed) == 0;
  if (!ephemeral) {
    if (Error err = claimAddress(addressTextOf(address, parsed, portOf(parsed)), prefix, &claim)) {
      return err;
    }
  }
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&parsed.storage), parsed.length) != 0) {
    return fail("bind");
  }
  const int port = boundPort(probe.get());
  if (port < 0) return fail("getsockname");
  const std::string addressText = addressTextOf(address, parsed, port);
  if (ephemeral) {
    if (Error err = claimAddress(addressText, prefix, &claim)) return err;
  }
  setPort(&parsed, port);
  probe.reset();

  std::vector<OwnedFd> fds;
  fds.reserve(std::max(count, 1u));
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    OwnedFd fd = openSocket(&parsed);
    if (!fd) return fail("socket");
    if (!setOptions(fd.get(), parsed, true)) return fail("setsockopt");
    // Accepted sockets inherit it: replies go out whole in one write, and
    // none is ever held back waiting for the client's acknowledgement.
    const int on = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      return fail("setsockopt");
    }
    // Fails where another program took the address since the probe.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&parsed.storage), parsed.length) != 0) {
      return fail("bind");
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
    fds.push_back(std::move(fd));
  }

  listener->fds = std::move(fds);
  listener->claim = std::move(claim);
  listener->port = port;
  listener->addressText = addressText;
  return {};
}

}  // namespace peerlet::server
