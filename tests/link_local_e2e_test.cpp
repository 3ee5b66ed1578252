// A link-local client, end to end: its zone is the interface's name, which
// may hold any byte, yet no control byte reaches the reply or the log.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test {
namespace {

TEST(LinkLocalTest, EscapesControlBytesOfTheZoneInTheReplyAndTheLog) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  const unsigned index = ::if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  // ESC [ 7 m would turn a terminal showing the log to reverse video.
  ASSERT_EQ(renameInterface("lo", "z\x1b[7m", true), "");
  ASSERT_EQ(addIPv6Address(index, "fe80::1", 64), "");

  TempDir dir;
  LaunchedService service;
  ASSERT_EQ(service.launch(dir.path()), "");
  ASSERT_TRUE(service.waitUntilServing()) << service.log();
  const std::string scoped = "fe80::1%" + std::to_string(index);
  std::string error;
  const int fd = connectTo(scoped, 90, &error, scoped);
  ASSERT_GE(fd, 0) << error;
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Response r = readResponse(fd);
  const std::string address = "[fe80::1%z%1B[7m]:" + std::to_string(localPort(fd));
  ::close(fd);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, address + "\n");

  const Exit exit = service.stop(SIGTERM);
  EXPECT_TRUE(exit.exited && exit.status == 0);
  const std::string log = service.log();
  EXPECT_NE(log.find(" Handled request from " + address + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace peerlet::test
