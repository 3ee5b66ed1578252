// A request's log line is in the log file before its reply leaves: the loop
// writes the lines of a turn ahead of the turn's replies, so a client that
// has its answer finds the request logged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/logged_before_sent.h"
#include "support/netns.h"

namespace peerlet::test {
namespace {

TEST(ReplyLogOrderTest, EveryReplyLeavesAfterTheLinesOfItsRequestAndThoseBefore) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  InProcessServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  LoggedBeforeSent watch(server.port(), server.logPath());
  // One request per connection: a new connection's first reply and a
  // connection's last one are sent at once on both backends, where the
  // watch sees them.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "c" + std::to_string(i);
    const Response r = exchange(
        server.host(), server.port(),
        "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: " + name + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.complete && r.status == 200 && r.body == name + "\n")
        << name << ": status " << r.status << ", body " << r.body;
    names.push_back(name);
  }
  EXPECT_EQ(watch.sent(), names);
  EXPECT_EQ(watch.early(), std::vector<std::string>{});
}

}  // namespace
}  // namespace peerlet::test
