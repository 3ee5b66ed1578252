// Memory held by unfinished requests, on the built service, each case in its
// own network namespace: what huge heads cost and give back, the bound on
// their total under a data limit, and allocation failures that must cost
// one connection only. Memory is read from /proc/PID/status and compared as
// ratios to the service's own figures.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/service.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A field line of `size` bytes in all, left without its line end, so the
// head never finishes.
std::string unterminatedHead(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(size - start.size(), 'p');
}

// A whole head whose X-Forwarded-For value is `size` bytes, then a body cut short.
std::string hugeForwardingHeadThenPartOfABody(std::size_t size) {
  return "POST / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(size, 'f') +
         "\r\nContent-Length: 100\r\n\r\nabc";
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmData"), or -1.
double statusKib(pid_t pid, const std::string& field) {
  const std::string value = statusField(pid, field);
  return value.empty() ? -1 : std::atof(value.c_str());
}

// The resident size once it has not moved for half a second (at most 10 s).
double settledRssKib(pid_t pid) {
  double last = statusKib(pid, "VmRSS");
  int quiet = 0;
  waitUntil(
      [&] {
        const double now = statusKib(pid, "VmRSS");
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        return quiet >= 10;
      },
      10s);
  return last;
}

// Client sockets, closed together.
struct Clients {
  std::vector<int> fds;
  ~Clients() { closeAll(); }
  void closeAll() {
    for (const int fd : fds) ::close(fd);
    fds.clear();
  }
  // Opens a connection and sends `bytes`; a send the service cuts short
  // (it refused the request) still counts as opened.
  ::testing::AssertionResult open(const std::string& bytes) {
    std::string error;
    const int fd = connectTo("127.0.0.1", 90, &error);
    if (fd < 0) return ::testing::AssertionFailure() << error;
    fds.push_back(fd);
    sendAll(fd, bytes);
    return ::testing::AssertionSuccess();
  }
};

// The status of a reply already waiting on `fd`, 0 when there is none, and
// -1 when the connection ended without one.
int statusWaiting(int fd) {
  if (!hasReplyWaiting(fd)) return 0;
  const Response r = readResponse(fd, false, 1s);
  return r.complete ? r.status : -1;
}

std::string tagged(const std::string& tag) {
  return "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: " + tag + "\r\n\r\n";
}

class RequestMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) {
      GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine, ignores "
                      "the allocator's settings and cannot start under a data limit";
    }
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }

  ::testing::AssertionResult serving(const std::string& launchError) {
    if (!launchError.empty()) return ::testing::AssertionFailure() << launchError;
    if (!service_.waitUntilServing()) {
      return ::testing::AssertionFailure() << "not serving; log:\n" << service_.log();
    }
    return ::testing::AssertionSuccess();
  }

  // Ordinary requests with 64 KiB bodies, enough for every event loop to
  // use its read buffer and its first client records: the memory any
  // traffic costs, against which what huge requests leave is measured.
  void warmUp() {
    const std::string request =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'w');
    Clients clients;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(clients.open(request));
    for (const int fd : clients.fds) ASSERT_EQ(readResponse(fd).status, 200);
  }

  bool answersNormally(const std::string& tag) {
    const Response r = exchange("127.0.0.1", 90, tagged(tag));
    return r.complete && r.status == 200 && r.body == tag + "\n";
  }

  void expectOrderlyStop() {
    const Exit exit = service_.stop(SIGTERM);
    ASSERT_TRUE(exit.ended) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
  }

  void report(const std::string& figures) {
    std::cout << "[  FIGURES ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
              << ": " << figures << std::endl;
  }

  TempDir dir_;
  LaunchedService service_;
};

TEST_F(RequestMemoryTest, HugeUnfinishedRequestsCostTheirSizeAndGiveItBack) {
  ASSERT_TRUE(serving(service_.launch(dir_.path())));
  warmUp();
  const pid_t pid = service_.pid();
  const double warm = settledRssKib(pid);

  constexpr int kEach = 48;
  constexpr std::size_t kSize = kMiB - 256;
  Clients clients;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(clients.open(unterminatedHead(kSize)));
    ASSERT_TRUE(clients.open(hugeForwardingHeadThenPartOfABody(kSize)));
  }
  const double heldBytes = 2.0 * kEach * kSize;
  // Sending returns once the bytes are in the socket buffers; the service
  // has them when its memory has grown by most of their size.
  waitUntil([&] { return (statusKib(pid, "VmRSS") - warm) * 1024.0 > 0.95 * heldBytes; }, 10s);
  const double held = settledRssKib(pid);
  for (const int fd : clients.fds) EXPECT_FALSE(hasReplyWaiting(fd)) << "a request was answered";
  clients.closeAll();
  // Given back once the clients have left. The wait is long only so a
  // loaded machine, which may take seconds to run the service's loops,
  // does not fail the test; it ends as soon as the memory is back.
  waitUntil([&] { return statusKib(pid, "VmRSS") <= warm * 1.1; }, 15s);
  const double after = statusKib(pid, "VmRSS");

  // About one byte of memory per byte held (4 KiB per connection is 0.4%).
  const double costRatio = (held - warm) * 1024.0 / heldBytes;
  EXPECT_LT(costRatio, 1.05);
  EXPECT_GT(costRatio, 0.9);
  EXPECT_LE(after, warm * 1.1) << "of " << warm << " KiB before, " << after << " KiB stay";
  EXPECT_TRUE(answersNormally("after"));
  expectOrderlyStop();
  report("warm_kib=" + std::to_string(static_cast<long>(warm)) +
         " held_kib=" + std::to_string(static_cast<long>(held)) +
         " after_kib=" + std::to_string(static_cast<long>(after)) +
         " cost_per_byte_held=" + std::to_string(costRatio));
}

TEST_F(RequestMemoryTest, RefusesTheLargestRequestsOnceTheyHoldAQuarterOfTheDataLimit) {
  // A quarter of 512 MiB: 128 MiB for unfinished requests.
  constexpr std::size_t kDataLimit = 512 * kMiB;
  ASSERT_TRUE(serving(service_.launchCommand(
      {"/usr/bin/prlimit", "--data=" + std::to_string(kDataLimit), PEERLET_BINARY}, dir_.path())));
  const pid_t pid = service_.pid();

  // The largest head first, within the per-connection limit; then many
  // smaller ones, together far over the budget.
  Clients largest;
  ASSERT_TRUE(largest.open(unterminatedHead(kMiB + 2048)));
  constexpr int kOthers = 250;
  Clients others;
  for (int i = 0; i < kOthers; ++i) ASSERT_TRUE(others.open(unterminatedHead(kMiB - 64)));

  const Response refusal = readResponse(largest.fds[0], false, 10s);
  EXPECT_EQ(refusal.status, 431) << "the largest head was not the one refused";
  EXPECT_EQ(::kill(pid, 0), 0) << "the service ended";
  // The budget holds about 127 of the others; the rest are refused, and
  // nothing else is said to any of them.
  std::vector<int> statuses(kOthers, 0);
  int refused = 0, waiting = kOthers;
  waitUntil(
      [&] {
        for (int i = 0; i < kOthers; ++i) {
          if (statuses[i] == 0) statuses[i] = statusWaiting(others.fds[i]);
        }
        refused = static_cast<int>(std::count(statuses.begin(), statuses.end(), 431));
        waiting = static_cast<int>(std::count(statuses.begin(), statuses.end(), 0));
        return waiting <= 128;
      },
      10s);
  EXPECT_EQ(refused + waiting, kOthers);
  EXPECT_GE(refused, kOthers - 128);
  EXPECT_GE(waiting, 64) << "refused far more than the budget asks";
  EXPECT_TRUE(answersNormally("while-held"));
  const double dataKib = statusKib(pid, "VmData");
  others.closeAll();
  EXPECT_TRUE(answersNormally("after"));
  expectOrderlyStop();
  report("others=" + std::to_string(kOthers) + " refused=" + std::to_string(refused) +
         " still_waiting=" + std::to_string(waiting) +
         " vm_data_kib_while_held=" + std::to_string(static_cast<long>(dataKib)));
}

TEST_F(RequestMemoryTest, AnAllocationThatFailsCostsOnlyItsConnection) {
  ASSERT_TRUE(serving(service_.launch(dir_.path())));
  warmUp();
  const pid_t pid = service_.pid();
  // The budget was set at start, from the limits then; lowered now, the
  // data limit makes allocations fail long before the budget is reached.
  const double dataKib = statusKib(pid, "VmData");
  ASSERT_GT(dataKib, 0);
  rlimit limit;
  ASSERT_EQ(::prlimit(pid, RLIMIT_DATA, nullptr, &limit), 0) << std::strerror(errno);
  limit.rlim_cur = static_cast<rlim_t>(dataKib * 1024) + 48 * kMiB;
  ASSERT_EQ(::prlimit(pid, RLIMIT_DATA, &limit, nullptr), 0) << std::strerror(errno);

  constexpr int kClients = 120;
  Clients clients;
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients.open(unterminatedHead(kMiB - 64)));
  int unavailable = 0, waiting = 0;
  waitUntil(
      [&] {
        unavailable = 0;
        for (const int fd : clients.fds) unavailable += hasReplyWaiting(fd) ? 1 : 0;
        return unavailable > 0;
      },
      10s);
  std::this_thread::sleep_for(500ms);
  unavailable = 0;
  for (const int fd : clients.fds) {
    const int status = statusWaiting(fd);
    if (status == 503) ++unavailable;
    if (status == 0) ++waiting;
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the service ended";
  EXPECT_GE(unavailable, 1) << "no allocation failed";
  EXPECT_EQ(unavailable + waiting, kClients) << "a client got something other than 503";
  EXPECT_GE(waiting, 1) << "the other connections were dropped too";
  clients.closeAll();
  EXPECT_TRUE(waitUntil([&] { return answersNormally("after"); }, 5s));
  expectOrderlyStop();
  report("clients=" + std::to_string(kClients) + " answered_503=" + std::to_string(unavailable) +
         " still_waiting=" + std::to_string(waiting));
}

}  // namespace
}  // namespace peerlet::test
