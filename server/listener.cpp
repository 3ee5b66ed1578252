/*
 * Turns an address text into a listening TCP socket. The text is parsed into a socket address
 * first, so a malformed one is refused before any socket exists. The options are set ahead of
 * bind, and the port is read back from the kernel at the end, since asking for port 0 lets the
 * kernel choose. The caller's Listener is written only after the last step that can return an
 * error, and an earlier return closes the descriptor through its owner.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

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

}  // namespace

Error openListener(std::string_view address, Listener* listener) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  ParsedAddress parsed;
  if (!parseAddress(address, &parsed)) return Error{prefix + "invalid address"};

  const int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  OwnedFd fd(::socket(parsed.storage.ss_family, type, 0));
  // Only the wildcard falls back; an explicit IPv6 address fails instead.
  if (!fd && parsed.any && errno == EAFNOSUPPORT) {
    useIPv4Any(&parsed);
    fd.reset(::socket(AF_INET, type, 0));
  }
  if (!fd) return systemError(prefix + "socket", errno);

  const auto fail = [&prefix](const char* what) { return systemError(prefix + what, errno); };
  const int on = 1, off = 0;
  // Lets bind succeed while connections of an earlier run linger in TIME_WAIT on this port.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt");
  }
  // The system default may limit IPv6 sockets to IPv6, and this can be changed only before bind.
  if (parsed.storage.ss_family == AF_INET6 && parsed.any &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt");
  }
  // Accepted sockets inherit it: replies go out whole in one write, and none
  // is ever held back waiting for the client's acknowledgement.
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return fail("setsockopt");
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&parsed.storage), parsed.length) != 0) {
    return fail("bind");
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");

  const int port = boundPort(fd.get());
  if (port < 0) return fail("getsockname");
  listener->port = port;
  listener->fd = std::move(fd);
  listener->addressText = parsed.storage.ss_family == AF_INET6 ? "[::]" : "0.0.0.0";
  if (!parsed.any) listener->addressText = std::string(address.substr(0, address.rfind(':')));
  listener->addressText += ":" + std::to_string(listener->port);
  return {};
}

}  // namespace peerlet::server
