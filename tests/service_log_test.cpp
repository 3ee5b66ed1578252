// The service log: line format, whole lines under concurrency, and a closed
// output that never leaks lines onto a reused descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/service_log.h"
#include "support/files.h"

namespace peerlet::test {
namespace {

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    log::setOutput(fd_);
  }
  void TearDown() override { log::closeOutput(); }

  TempDir dir_;
  std::string path_ = dir_.file("peerlet.log");
  int fd_ = -1;
};

TEST_F(ServiceLogTest, StampsEachLineAndEndsItWithOneLineFeed) {
  log::print("Server started");
  log::print({"Handled request from ", "203.0.113.9", "\n"});
  log::print({"Handled request from ", "", "\n"});
  log::print("");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  const std::string text = readFile(path_);
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Server started", "Handled request from 203.0.113.9",
                                      "Handled request from ", ""}));
  // Nothing but whole stamped lines: the regex consumed the whole file.
  EXPECT_EQ(std::regex_replace(text, line, ""), "");
}

TEST_F(ServiceLogTest, StampUsesLocalTime) {
  // A POSIX zone nine hours east of UTC; needs no zone database.
  ::setenv("TZ", "XST-9", 1);
  ::tzset();
  EXPECT_EQ(log::localTimestamp(0), "1970/01/01 09:00:00");
  EXPECT_EQ(log::localTimestamp(1798203662), "2026/12/25 22:01:02");  // 13:01:02 UTC
}

// Lines from many threads, short and long, each arrive whole and none is lost.
TEST_F(ServiceLogTest, KeepsLinesWholeUnderConcurrency) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string longPart(t % 2 ? 9000 : 3, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log::print({"t", std::to_string(t), " ", longPart, "\n"});
    });
  }
  for (std::thread& th : threads) th.join();
  std::istringstream in(readFile(path_));
  std::vector<int> perThread(kThreads);
  int total = 0;
  for (std::string l; std::getline(in, l); ++total) {
    const std::size_t space = l.find(' ', 20);
    ASSERT_NE(space, std::string::npos) << l.substr(0, 80);
    const int t = std::stoi(l.substr(21, space - 21));
    const std::string expected(t % 2 ? 9000 : 3, static_cast<char>('a' + t));
    ASSERT_EQ(l.substr(space + 1), expected) << "torn line from thread " << t;
    ++perThread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines) << t;
}

TEST_F(ServiceLogTest, DropsLinesAfterCloseEvenWhenTheDescriptorIsReused) {
  log::print("before");
  log::closeOutput();
  // The next open takes the lowest free number: the log's old one.
  const std::string other = dir_.file("other");
  const int reused = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_EQ(reused, fd_);
  log::print("after");
  EXPECT_EQ(readFile(other), "");
  EXPECT_NE(readFile(path_).find("before"), std::string::npos);
  ::close(reused);
}

}  // namespace
}  // namespace peerlet::test
