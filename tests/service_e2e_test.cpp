// The built service end to end, each case in its own network namespace:
// it serves on port 90, logs every request, and stops in order on a signal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }
  void launchAndWait(const std::vector<std::string>& args = {}) {
    ASSERT_EQ(service_.launch(dir_.path(), args), "");
    ASSERT_TRUE(service_.waitUntilServing()) << service_.log();
  }

  TempDir dir_;
  LaunchedService service_;
};

class StopSignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, ServesLogsAndStopsInOrder) {
  launchAndWait({"a", "b", "c"});  // arguments are ignored

  std::string error;
  const int fd = connectTo("127.0.0.1", 90, &error);
  ASSERT_GE(fd, 0) << error;
  ASSERT_TRUE(sendAll(fd, "GET /anything?x=1 HTTP/1.1\r\nHost: peerlet\r\n\r\n"));
  const std::string v4 = "127.0.0.1:" + std::to_string(localPort(fd));
  EXPECT_EQ(readResponse(fd).body, v4 + "\n");
  ::close(fd);

  const Response v6 = exchange("::1", 90, "GET / HTTP/1.1\r\nHost: peerlet\r\n\r\n");
  EXPECT_TRUE(v6.body.starts_with("[::1]:")) << v6.body;
  const Response forwarded =
      exchange("127.0.0.1", 90,
               "GET / HTTP/1.1\r\nHost: p\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n\r\n");
  EXPECT_EQ(forwarded.body, "203.0.113.9\n");

  const Exit exit = service_.stop(GetParam());
  ASSERT_TRUE(exit.ended);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);

  const std::string log = service_.log();
  const std::vector<std::string> all = lines(log);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::regex_match(all.back(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server stopped)")))
      << log;
  EXPECT_NE(std::find(all.begin(), all.end(), "Starting server on :90"), all.end()) << log;
  EXPECT_NE(log.find(" Server started\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Handled request from " + v4 + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Handled request from " + v6.body.substr(0, v6.body.size() - 1) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Handled request from 203.0.113.9\n"), std::string::npos) << log;
  for (const std::string& line : all) {
    if (line != "Starting server on :90") {
      EXPECT_TRUE(std::regex_match(line, kStamped)) << line;
    }
  }
}

std::string signalName(const ::testing::TestParamInfo<int>& param) {
  return param.param == SIGTERM ? "SIGTERM" : "SIGINT";
}

INSTANTIATE_TEST_SUITE_P(BothSignals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         signalName);

TEST_F(ServiceTest, TwoQuickSignalsGiveOneStop) {
  launchAndWait();
  ::kill(service_.pid(), SIGTERM);
  ::kill(service_.pid(), SIGINT);
  const Exit exit = service_.waitForEnd();
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 0);
  const std::string log = service_.log();
  EXPECT_EQ(log.find("Server stopped"), log.rfind("Server stopped")) << log;
}

TEST_F(ServiceTest, EndsWithStatusOneWhenPortNinetyIsTaken) {
  const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(90);
  const int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ASSERT_EQ(service_.launch(dir_.path()), "");
  const Exit exit = service_.waitForEnd();
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 1);
  const std::string log = service_.log();
  EXPECT_NE(log.find("Starting server on :90\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Error starting server: listen tcp :90: bind: Address already in use\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Server stopped"), std::string::npos) << log;
  ::close(blocker);
}

}  // namespace
}  // namespace peerlet::test
