// End-to-end: the log rotation rule, run with `logrotate -f` against a
// running service while requests keep coming. The service opens its log
// once and appends, so the rule copies the file and, with the service
// paused, adds to the copy what came since and empties the file: every
// request's line must be in the copy or in the emptied file, once, and the
// later lines must land whole at the start of the emptied file (its handles
// append, so no gap of zero bytes is left where the old end was).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "operations_support.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test::operations {
namespace {

using namespace std::chrono_literals;

constexpr int kRequestsBefore = 200;
constexpr int kRequestsAfter = 200;
constexpr int kMaxRequests = 5000;
constexpr auto kTrafficDeadline = 20s;

// Asks on a kept-alive connection, with a forwarding header that makes each
// request's log line unique: "Handled request from req-N".
class NumberedClient {
 public:
  NumberedClient() = default;
  NumberedClient(const NumberedClient&) = delete;
  NumberedClient& operator=(const NumberedClient&) = delete;
  ~NumberedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ask(int n) {
    const std::string name = "req-" + std::to_string(n);
    if (fd_ < 0 ||
        !sendAll(fd_, "GET / HTTP/1.1\r\nHost: peerlet\r\nX-Real-Ip: " + name + "\r\n\r\n")) {
      return false;
    }
    const Response r = reader_.next();
    return r.complete && r.body == name + "\n";
  }

 private:
  static int connectToService() {
    std::string error;
    return connectTo("127.0.0.1", 90, &error);
  }

  int fd_ = connectToService();
  ResponseReader reader_{fd_};
};

std::string logLineFor(int n) {
  return "Handled request from req-" + std::to_string(n) + "\n";
}

// The rule, aimed at the test's launch directory and run as the
// test's own user.
std::string rotationConfig(const std::string& logPath) {
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return "";
  int paths = 0, owners = 0;
  std::string config = readFile(sourcePath("packaging/peerlet.logrotate"));
  config = replaceAll(config, "/var/log/peerlet/peerlet.log", logPath, &paths);
  config = replaceAll(config, "su peerlet adm",
                      std::string("su ") + user->pw_name + " " + grp->gr_name, &owners);
  return paths == 1 && owners == 1 ? config : "";
}

// The rule, written for the test's launch directory, and a way to run it.
class OperationsLogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(logrotate_, "") << "logrotate is missing";
    const std::string config = rotationConfig(logPath_);
    ASSERT_NE(config, "") << "the rule should name /var/log/peerlet/peerlet.log and its owner once";
    ASSERT_TRUE(writeWholeFile(configDir_.file("peerlet.logrotate"), config));
  }
  // `logrotate -f` with the rule: rotates now, whatever the log's size.
  Finished rotate() const {
    return runTool(
        {logrotate_, "-f", "-s", configDir_.file("state"), configDir_.file("peerlet.logrotate")});
  }

  const std::string logrotate_ = findProgram("logrotate");
  TempDir launchDir_, configDir_;
  const std::string logPath_ = launchDir_.file("peerlet.log");
};

TEST_F(OperationsLogRotation, KeepsEveryLineOnceWhileRequestsGoOn) {
  if (const std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;

  LaunchedService service;
  ASSERT_EQ(service.launchCommand({PEERLET_BINARY}, launchDir_.path()), "");
  ASSERT_NE(askAddress(), "") << service.log();

  NumberedClient client;
  for (int n = 0; n < kRequestsBefore; ++n) ASSERT_TRUE(client.ask(n)) << n;
  // The reply goes out before the log line: wait for the last one.
  ASSERT_TRUE(waitUntil(
      [&] { return service.log().find(logLineFor(kRequestsBefore - 1)) != std::string::npos; },
      10s));

  // Traffic goes on while logrotate runs, and for a while after it.
  std::atomic<int> sent{kRequestsBefore};
  std::atomic<int> stopAt{kMaxRequests};
  std::atomic<bool> failed{false};
  std::thread traffic([&] {
    const auto until = std::chrono::steady_clock::now() + kTrafficDeadline;
    for (int n = sent; n < stopAt && std::chrono::steady_clock::now() < until; ++n) {
      if (!client.ask(n)) {
        failed = true;
        return;
      }
      sent = n + 1;
    }
  });
  const Finished rotation = rotate();
  const int rotatedAt = sent;
  stopAt = std::min(kMaxRequests, rotatedAt + kRequestsAfter);
  traffic.join();
  ASSERT_TRUE(rotation.exited && rotation.status == 0) << describe(rotation);
  ASSERT_FALSE(failed) << "a request failed during the rotation";
  const int last = sent - 1;
  ASSERT_GE(last, rotatedAt) << "no requests after the rotation within the time limit";
  ASSERT_TRUE(
      waitUntil([&] { return service.log().find(logLineFor(last)) != std::string::npos; }, 10s));
  const Exit end = service.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.status == 0);

  // The copy holds what was written before the rotation.
  const std::string rotated = readFile(launchDir_.file("peerlet.log.1"));
  EXPECT_NE(rotated.find("Server started"), std::string::npos) << rotated.substr(0, 400);
  EXPECT_NE(rotated.find(logLineFor(kRequestsBefore - 1)), std::string::npos);

  // The emptied file starts afresh and holds only whole lines.
  const std::string current = service.log();
  EXPECT_EQ(current.find('\0'), std::string::npos) << "zero bytes in the emptied log";
  EXPECT_EQ(current.find("Server started"), std::string::npos) << "the log was not emptied";
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back(), '\n');
  const std::regex wholeLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (Handled request from req-\d+|Server stopped))");
  std::istringstream lines(current);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, wholeLine)) << "not a whole line: " << line;
  }
  // Every request, before, during and after the rotation, is logged once.
  const std::string both = rotated + current;
  for (int n = 0; n <= last; ++n) {
    EXPECT_EQ(occurrences(both, logLineFor(n)), 1u) << "request " << n;
  }
}

// The rule run while the service's file-size limit keeps the log full, so
// that most of a turn's lines do not fit: the copy and the emptied file hold
// whole lines only, no zero byte, no line twice, and lines go on whole
// after the rotation.
TEST_F(OperationsLogRotation, KeepsOnlyWholeLinesWhileTheLogIsFull) {
  if (const std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  LaunchedService service;
  ASSERT_EQ(service.launchCommand({PEERLET_BINARY}, launchDir_.path()), "");
  ASSERT_NE(askAddress(), "") << service.log();
  const rlimit limit{3000, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  NumberedClient client;
  std::atomic<bool> stop{false}, failed{false};
  std::thread traffic([&] {
    for (int n = 0; n < kMaxRequests && !stop; ++n) {
      if (!client.ask(n)) {
        failed = true;
        return;
      }
    }
  });
  std::this_thread::sleep_for(100ms);
  const Finished rotation = rotate();
  std::this_thread::sleep_for(100ms);
  stop = true;
  traffic.join();
  ASSERT_TRUE(rotation.exited && rotation.status == 0) << describe(rotation);
  ASSERT_FALSE(failed) << "a request failed during the rotation";
  // The traffic may have ended before the rotation did: one request more,
  // once it is over, finds room in the emptied file if the traffic left it
  // empty.
  ASSERT_TRUE(client.ask(kMaxRequests));
  const Exit end = service.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.status == 0);

  std::string both;
  for (const std::string& name : {logPath_ + ".1", logPath_}) {
    SCOPED_TRACE(name);
    const std::string text = readFile(name);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a zero byte";
    EXPECT_EQ(unknownLogLines(text), std::vector<std::string>{});
    both += text;
  }
  for (int n = 0; n <= kMaxRequests; ++n) EXPECT_LE(occurrences(both, logLineFor(n)), 1u) << n;
  EXPECT_NE(readFile(logPath_).find("Handled request from req-"), std::string::npos)
      << "no line after the rotation";
}

// A log that ends with the start of a line (the service's write was cut,
// and it was stopped before it could take that start back out): the rule
// leaves it out of the copy, and the copy, like the emptied log, holds whole
// lines only. With no service running the rule pauses nothing.
TEST_F(OperationsLogRotation, LeavesTheStartOfACutLineOutOfTheCopy) {
  const std::string whole =
      "2027/01/02 16:55:45 Server started\n2027/01/02 16:55:45 Handled request from req-1\n";
  for (const std::string cut : {"2027/01/02 16:55:46 Handled req", "2"}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(writeWholeFile(logPath_, whole + cut));
    const Finished rotation = rotate();
    ASSERT_TRUE(rotation.exited && rotation.status == 0) << describe(rotation);
    EXPECT_EQ(readFile(logPath_ + ".1"), whole);
    EXPECT_EQ(readFile(logPath_), "");
  }
}

}  // namespace
}  // namespace peerlet::test::operations
