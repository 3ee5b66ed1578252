// The service log: line format, whole lines under concurrency, lines handed
// over to the thread that holds the output, batches of a loop turn, lines
// cut short by a file-size limit or a full pipe, and a closed output that
// never leaks lines onto a reused descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "log/service_log.h"
#include "support/files.h"
#include "support/log_calls.h"

namespace peerlet::test {
namespace {

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    log::setOutput(OwnedFd(fd_));  // the log owns it; the test reads through it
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

// The message of each whole stamped line, in file order; anything else in
// the file (a line cut inside its stamp) shows up as "?<text>".
std::vector<std::string> messagesIn(const std::string& text) {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> messages;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    messages.push_back(std::regex_match(l, m, stamped) ? m[1].str() : "?" + l);
  }
  return messages;
}

TEST_F(ServiceLogTest, ABatchWaitsForItsFlushAndKeepsItsOrder) {
  std::thread loop([this] {
    const log::BatchScope batch;
    log::print({"Handled request from ", "a", "\n"});
    log::print({"Handled request from ", "b", "\n"});
    EXPECT_EQ(readFile(path_), "") << "a batched line was written before the flush";
    log::flushBatch();
    EXPECT_EQ(messagesIn(readFile(path_)),
              (std::vector<std::string>{"Handled request from a", "Handled request from b"}));
    // A line written at once goes after what the thread had batched.
    log::print({"Handled request from ", "c", "\n"});
    log::printNow({"http: Accept error: e; retrying in 5ms"});
    log::print({"Handled request from ", "d", "\n"});
  });
  loop.join();  // the scope's end writes "d"
  // Threads without a scope write at once.
  log::print("unbatched");
  EXPECT_EQ(messagesIn(readFile(path_)),
            (std::vector<std::string>{
                "Handled request from a", "Handled request from b", "Handled request from c",
                "http: Accept error: e; retrying in 5ms", "Handled request from d", "unbatched"}));
}

TEST_F(ServiceLogTest, ABatchPastItsLimitIsWrittenWithoutAFlush) {
  const std::string part(1000, 'x');
  std::thread loop([&] {
    const log::BatchScope batch;
    std::size_t batched = 0;
    while (batched < log::kBatchLimit) {
      EXPECT_EQ(readFile(path_), "") << "written at " << batched << " bytes";
      log::print({part});
      batched += 20 + part.size() + 1;
    }
    EXPECT_EQ(readFile(path_).size(), batched);
  });
  loop.join();
}

// Lines from many threads, short and long, each arrive whole, once and in
// their thread's order, whether each is written at once or batched with
// others (a batch of the long ones also passes the batch limit). With eight
// threads flushing at once, most of them find the output busy and hand their
// lines over to whoever holds it next.
class ServiceLogConcurrencyTest : public ServiceLogTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceLogConcurrencyTest, KeepsLinesWholeAndInOrderUnderConcurrency) {
  const bool batched = GetParam();
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, batched] {
      std::optional<log::BatchScope> batch;
      if (batched) batch.emplace();
      const std::string longPart(t % 2 ? 9000 : 3, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        log::print({"t", std::to_string(t), " ", std::to_string(i), " ", longPart, "\n"});
        if (i % 11 == 10) log::flushBatch();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::istringstream in(readFile(path_));
  std::vector<int> perThread(kThreads);
  int total = 0;
  for (std::string l; std::getline(in, l); ++total) {
    std::istringstream fields(l.substr(std::min<std::size_t>(l.size(), 20)));
    std::string thread, part;
    int index = -1;
    fields >> thread >> index >> part;
    ASSERT_TRUE(thread.size() == 2 && thread[0] == 't') << l.substr(0, 80);
    const int t = thread[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 80);
    ASSERT_EQ(index, perThread[t]) << "thread " << t << "'s lines out of order or lost";
    ASSERT_EQ(part, std::string(t % 2 ? 9000 : 3, static_cast<char>('a' + t)))
        << "torn line from thread " << t;
    ++perThread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines) << t;
}

INSTANTIATE_TEST_SUITE_P(WrittenAtOnceOrBatched, ServiceLogConcurrencyTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Batched" : "AtOnce"; });

// A thread that finds the output busy hands its lines over and waits; its
// flush returns only once they are written, by the next holder or by
// itself, since what the thread sends next must follow them.
TEST_F(ServiceLogTest, AFlushThatFindsTheOutputBusyReturnsOnlyOnceItsLinesAreWritten) {
  using namespace std::chrono_literals;
  std::atomic<bool> holding{false};
  std::atomic<bool> waiting{false};
  std::atomic<int> writes{0};
  LogCalls seam(fd_, [&](LogCall& call) {
    if (std::string_view(call.name) != "write" || writes++ > 0) return;
    holding = true;  // inside the first write, with the output held
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // the other thread hands over and waits meanwhile
  });
  std::thread holder([] { log::printNow({"held"}); });
  while (!holding) std::this_thread::yield();
  std::string seen;
  std::thread other([&] {
    waiting = true;
    log::printNow({"handed over"});
    seen = readFile(path_);
  });
  other.join();
  holder.join();
  EXPECT_NE(seen.find(" held\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(" handed over\n"), std::string::npos) << seen;
}

// A file-size limit makes the kernel write only what fits and then refuse
// with EFBIG (SIGXFSZ ignored), as a full disk would, at exactly the byte it
// says; raising it again frees the space. Every line is 28 bytes: a stamp, a
// space, "line-NN" and a feed.
class ServiceLogCutTest : public ServiceLogTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServiceLogTest::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
    ServiceLogTest::TearDown();
  }
  bool setSoftLimit(rlim_t soft) {
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }

  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

// Six lines, written one at a time or as one batch, meet the limit at every
// byte offset: the lines that fit whole stay, the one cut is taken back out,
// those after it are lost whole, and the next line once the limit is lifted
// follows the last whole one.
TEST_P(ServiceLogCutTest, TakesTheCutLineBackOutAtEveryOffset) {
  const bool batched = GetParam();
  constexpr std::size_t kLine = 28;
  constexpr int kLines = 6;
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 4096) {
    GTEST_SKIP() << "the hard file-size limit is too low to lift";
  }
  for (std::size_t limit = 0; limit <= kLines * kLine; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ASSERT_TRUE(setSoftLimit(limit));
    std::thread writer([&] {
      std::optional<log::BatchScope> batch;
      if (batched) batch.emplace();
      for (int i = 0; i < kLines; ++i) log::print({"line-0", std::to_string(i)});
      log::flushBatch();
      log::print("line-06");  // meets the same limit again
    });
    writer.join();
    const std::size_t whole = limit / kLine;
    EXPECT_EQ(readFile(path_).size(), whole * kLine);
    ASSERT_TRUE(setSoftLimit(saved_.rlim_cur));
    log::print("after");
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < whole; ++i) expected.push_back("line-0" + std::to_string(i));
    expected.push_back("after");
    ASSERT_EQ(messagesIn(readFile(path_)), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(WrittenAtOnceOrBatched, ServiceLogCutTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Batched" : "AtOnce"; });

// A pipe passes the start of a cut line on at once: it cannot be taken back.
// The next text that goes out begins with a line feed, so the cut line never
// runs into another, and while even the line feed cannot be written, what
// is logged is lost whole.
TEST(ServiceLogPipeTest, ClosesALineCutInAPipeBeforeTheNextOne) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  const int reader = ends[0];
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  log::setOutput(OwnedFd(ends[1]));
  auto drain = [reader] {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  log::print(std::string(static_cast<std::size_t>(capacity), 'x'));  // fills it and is cut
  log::print("lost");
  const std::string cut = drain();
  log::print("after");
  const std::string after = drain();
  log::closeOutput();
  ::close(reader);
  EXPECT_EQ(cut.size(), static_cast<std::size_t>(capacity));
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], '\n') << "the next line ran into the cut one";
  EXPECT_EQ(messagesIn(after.substr(1)), std::vector<std::string>{"after"});
}

// Standard error is the log's output only until a descriptor is handed over;
// the log never owned it, so closing the log leaves it open.
TEST(ServiceLogOutputTest, ClosingWithoutAHandedOverOutputLeavesStandardErrorOpen) {
  log::closeOutput();
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1) << "standard error was closed";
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
