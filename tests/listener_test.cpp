// The listening sockets: one group per server on its address, which nothing
// else can hold at the same time, and which lets the address go when closed.

#include "server/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "support/netns.h"

namespace peerlet::test {
namespace {

using server::Listener;
using server::openListener;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }
};

enum Options : unsigned { kBindOnly = 0, kListen = 1, kReusePort = 2, kReuseAddress = 4 };

// A TCP socket on 127.0.0.1:`port` (0: any free one) with `options`; none
// when it cannot be had.
OwnedFd tcpSocket(int port, unsigned options) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if ((options & kReusePort) != 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if ((options & kReuseAddress) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return OwnedFd();
  if ((options & kListen) != 0 && ::listen(fd.get(), 16) != 0) return OwnedFd();
  return fd;
}

int portOf(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  return ntohs(bound.sin_port);
}

// The name by which a server holds its address for as long as it listens,
// bound by hand: what a second server sees in the moment after its own probe
// found the address free.
OwnedFd holdClaim(const std::string& addressText) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "peerlet listen tcp " + addressText;
  std::memcpy(name.sun_path + 1, text.data(), text.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&name), size) != 0) return OwnedFd();
  return fd;
}

// Each holder of the address makes the open fail exactly as a plain bind
// would, and leaves nothing open: a listener of another program, a socket
// only bound, one that would share the port with SO_REUSEPORT (as the group
// itself does), another server's group, and another server between its
// probe and its group.
TEST_F(ListenerTest, EveryHolderOfTheAddressMakesTheOpenFail) {
  struct Case {
    const char* holder;
    std::function<std::vector<OwnedFd>(int port)> hold;
  };
  const auto one = [](OwnedFd fd) {
    std::vector<OwnedFd> held;
    held.push_back(std::move(fd));
    return held;
  };
  // The sockets and claim of a server of this kind on `host` and `port`.
  const auto server = [](const std::string& host, int port, unsigned count) {
    Listener other;
    EXPECT_FALSE(openListener(host + std::to_string(port), count, &other));
    std::vector<OwnedFd> held = std::move(other.fds);
    held.push_back(std::move(other.claim));
    return held;
  };
  const std::vector<Case> cases = {
      {"a listener", [&](int port) { return one(tcpSocket(port, kListen)); }},
      {"a bound socket", [&](int port) { return one(tcpSocket(port, kBindOnly)); }},
      {"a sharing listener",
       [&](int port) { return one(tcpSocket(port, kListen | kReusePort | kReuseAddress)); }},
      {"another server", [&](int port) { return server("127.0.0.1:", port, 3); }},
      {"another server on every address", [&](int port) { return server(":", port, 2); }},
      {"another server's claim",
       [&](int port) { return one(holdClaim("127.0.0.1:" + std::to_string(port))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    // A free port: bound and let go.
    const int port = portOf(tcpSocket(0, kBindOnly).get());
    ASSERT_GT(port, 0);
    const std::vector<OwnedFd> held = c.hold(port);
    for (const OwnedFd& fd : held) ASSERT_TRUE(fd) << std::strerror(errno);

    Listener listener;
    listener.port = 7;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const Error err = openListener(address, 4, &listener);
    EXPECT_EQ(err.text, "listen tcp " + address + ": bind: Address already in use");
    EXPECT_TRUE(listener.fds.empty());
    EXPECT_FALSE(listener.claim);
    EXPECT_EQ(listener.port, 7);
  }
}

// The group: as many listening sockets as asked for on one port, which
// between them take every connection; once closed, the address is free for
// anyone, a server of this kind included.
TEST_F(ListenerTest, AGroupTakesEveryConnectionAndLetsTheAddressGoWhenClosed) {
  Listener listener;
  ASSERT_FALSE(openListener("127.0.0.1:0", 4, &listener));
  ASSERT_EQ(listener.fds.size(), 4u);
  ASSERT_GT(listener.port, 0);
  EXPECT_EQ(listener.addressText, "127.0.0.1:" + std::to_string(listener.port));
  for (const OwnedFd& fd : listener.fds) EXPECT_EQ(portOf(fd.get()), listener.port);

  constexpr int kConnections = 64;
  std::vector<OwnedFd> clients;
  for (int i = 0; i < kConnections; ++i) {
    OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(listener.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
        << std::strerror(errno);
    clients.push_back(std::move(client));
  }
  int accepted = 0;
  for (const OwnedFd& fd : listener.fds) {
    for (;;) {
      const OwnedFd connection(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) break;
      ++accepted;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  }
  EXPECT_EQ(accepted, kConnections);

  const int port = listener.port;
  listener.close();
  EXPECT_TRUE(listener.fds.empty());
  // The closed connections wait in TIME_WAIT: bound as a restarting server
  // binds, past them.
  EXPECT_TRUE(tcpSocket(port, kListen | kReuseAddress)) << std::strerror(errno);
  Listener again;
  EXPECT_FALSE(openListener("127.0.0.1:" + std::to_string(port), 2, &again));
}

}  // namespace
}  // namespace peerlet::test
