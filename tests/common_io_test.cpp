#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/owned_fd.h"
#include "common/per_second_text.h"
#include "common/write_all.h"
#include "http/http_date.h"

namespace peerlet {
namespace {

std::atomic<int> interruptions{0};
void countInterruption(int) {
  interruptions.fetch_add(1, std::memory_order_relaxed);
}

// A payload in which a lost, repeated or reordered piece changes the bytes.
std::string numberedPayload(std::size_t size) {
  std::string out;
  out.reserve(size + 16);
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ',';
  out.resize(size);
  return out;
}

// A slow reader keeps the pipe full, so each write blocks part-way, and a
// signal without SA_RESTART keeps interrupting those blocked writes: some
// return short counts, some fail with EINTR. Every byte must still arrive
// once, in order.
TEST(WriteAll, FinishesThroughShortWritesAndInterruptions) {
  struct sigaction action {};
  action.sa_handler = countInterruption;  // no SA_RESTART
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  OwnedFd readEnd(ends[0]);
  OwnedFd writeEnd(ends[1]);

  const std::string payload = numberedPayload(4 << 20);
  std::string received;
  std::thread reader([&] {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  std::atomic<bool> done{false};
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const Error error = writeAll(writeEnd.get(), payload, "write payload");
  done = true;
  interrupter.join();
  writeEnd.reset();
  reader.join();

  EXPECT_FALSE(error) << error.text;
  EXPECT_GT(interruptions.load(), 0) << "the writes were never interrupted";
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload) << "the bytes arrived changed";
}

TEST(WriteAll, ReportsTheFailedWriteWithItsErrno) {
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  OwnedFd writeEnd(ends[1]);
  ::close(ends[0]);

  const Error error = writeAll(writeEnd.get(), "lost", "write to nobody");
  EXPECT_EQ(error.text, "write to nobody: Broken pipe");
  EXPECT_EQ(error.code, EPIPE);
}

TEST(PerSecondText, FormatsOncePerSecondIncludingTheFirstCall) {
  int calls = 0;
  const auto format = [&calls](long seconds, char* out) {
    ++calls;
    std::to_string(seconds + 2000).copy(out, 4);  // four digits for the seconds used here
  };
  PerSecondText<4> text;
  // -1 is a second like any other, not a marker of an empty cache.
  EXPECT_EQ(text.get(-1, format), "1999");
  EXPECT_EQ(text.get(-1, format), "1999");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text.get(7, format), "2007");
  EXPECT_EQ(text.get(-1, format), "1999");
  EXPECT_EQ(calls, 3);
}

TEST(HTTPDate, IsTheFixedLengthGMTForm) {
  const struct {
    long seconds;
    const char* want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::httpDate(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace peerlet
