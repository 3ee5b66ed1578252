// Accept back-off: the delays double strictly while accepting keeps failing,
// however many loops accept at once, and start over only after an accept
// that began after the last failure.

#include "server/accept_backoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "log/service_log.h"
#include "support/accept_script.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/log_lines.h"
#include "support/netns.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::string delayText(const std::vector<milliseconds>& delays) {
  std::string text;
  for (milliseconds d : delays) text += std::to_string(d.count()) + "ms ";
  return text;
}

class AcceptBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    log::setOutput(OwnedFd(fd));
  }
  void TearDown() override { log::closeOutput(); }

  // Fails at `now` and then at the moment its wait ends.
  server::AcceptBackoff::Clock::time_point failTwice(server::AcceptBackoff::Clock::time_point now) {
    return backoff_.failed(backoff_.failed(now, "e"), "e");
  }

  TempDir dir_;
  std::string path_ = dir_.file("peerlet.log");
  server::AcceptBackoff backoff_;
};

TEST_F(AcceptBackoffTest, OnlyASuccessThatBeganAfterTheLastFailureStartsOver) {
  auto now = server::AcceptBackoff::Clock::now();
  const auto early = backoff_.beginAttempt();  // an accept under way in another loop
  now = failTwice(now);                        // 5ms, 10ms
  backoff_.succeeded(early);                   // began before: no reset
  now = backoff_.failed(now, "e");             // 20ms
  const auto fresh = backoff_.beginAttempt();
  backoff_.succeeded(fresh);
  now = failTwice(now + 1h);  // 5ms, 10ms
  // A failure inside another loop's wait shares that wait, logs nothing, and
  // still outdates accepts that began before it.
  const auto beforeShared = backoff_.beginAttempt();
  EXPECT_EQ(backoff_.failed(now - 1ms, "e"), now);
  backoff_.succeeded(beforeShared);
  now = backoff_.failed(now, "e");  // 20ms
  for (int i = 0; i < 8; ++i) now = backoff_.failed(now, "e");
  EXPECT_EQ(acceptRetryDelays(readFile(path_)),
            (std::vector<milliseconds>{5ms, 10ms, 20ms, 5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms,
                                       640ms, 1000ms, 1000ms, 1000ms}))
      << readFile(path_);
}

// One loop's accept fails, and another loop's accept, begun before that
// failure was recorded, succeeds just after it: the success says nothing
// about descriptors being free now, so the delays go on doubling.
TEST(AcceptBackoffOverlapTest, ASuccessBegunBeforeAnotherLoopsFailureDoesNotStartOver) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  InProcessServer server("127.0.0.1", 2);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(waitForListener(server.host(), server.port(), 5s));
  std::vector<int> clients;
  auto wake = [&] {
    std::string error;
    const int fd = connectTo(server.host(), server.port(), &error);
    ASSERT_GE(fd, 0) << error;
    clients.push_back(fd);
  };
  auto delays = [&] { return acceptRetryDelays(server.log()); };
  {
    AcceptScript script;
    ASSERT_TRUE(script.overlapNextFailure([&] { return !delays().empty(); }, wake))
        << "no second loop accepted while the first one's failure was recorded";
    // Still out of descriptors: the loops retry, with the connections waiting.
    ASSERT_TRUE(waitUntil([&] { return delays().size() >= 3; }, 10s)) << server.log();
  }
  const std::vector<milliseconds> logged = delays();
  EXPECT_EQ(std::vector<milliseconds>(logged.begin(), logged.begin() + 3),
            (std::vector<milliseconds>{5ms, 10ms, 20ms}))
      << server.log();
  // Serving again, the waiting clients among those served.
  for (int fd : clients) {
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(readResponse(fd, false, 10s).status, 200);
    ::close(fd);
  }
}

int openDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 65536; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

// Connections waiting in the accept queues of the IPv4 listening sockets on
// `port` (for a listening socket, /proc/net/tcp's rx_queue is its queue).
int queuedConnections(int port) {
  const std::string table = readFile("/proc/self/net/tcp");
  char portField[8];
  std::snprintf(portField, sizeof portField, ":%04X", port);
  int queued = 0;
  std::size_t at = table.find('\n');
  while (at != std::string::npos && at + 1 < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    const std::string line = table.substr(at + 1, end - at - 1);
    at = end;
    char local[64], remote[64], state[8];
    unsigned tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %x:%x", local, remote, state, &tx, &rx) !=
        5) {
      continue;
    }
    const std::string address(local);
    if (std::string(state) == "0A" && address.size() > 5 &&
        address.compare(address.size() - 5, 5, portField) == 0) {
      queued += static_cast<int>(rx);
    }
  }
  return queued;
}

int highestDescriptor() {
  int highest = -1;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  return highest;
}

// Which descriptor numbers below `limit` are free, and which hold
// connections the server accepted: read without opening a descriptor.
std::string descriptorsBelow(int limit, const InProcessServer& server) {
  int free = 0, accepted = 0, other = 0;
  for (int fd = 0; fd < limit; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::fcntl(fd, F_GETFD) < 0) {
      ++free;
    } else if (!server.isListener(fd) &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
               local.sin_family == AF_INET && ntohs(local.sin_port) == server.port()) {
      ++accepted;
    } else {
      ++other;
    }
  }
  return "below the limit of " + std::to_string(limit) + ": " + std::to_string(free) + " free, " +
         std::to_string(accepted) + " accepted connections, " + std::to_string(other) + " other";
}

// Reads a file that was opened while descriptors were still free.
std::string readFrom(int fd) {
  std::string text;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

// Where the second run of delays starts (the second 5ms), or npos.
std::size_t secondRun(const std::vector<milliseconds>& delays) {
  const auto first = std::find(delays.begin(), delays.end(), 5ms);
  if (first == delays.end()) return std::string::npos;
  const auto second = std::find(first + 1, delays.end(), 5ms);
  return second == delays.end() ? std::string::npos
                                : static_cast<std::size_t>(second - delays.begin());
}

// Many loops wait out a shared delay with every descriptor in use and a full
// listen queue; then descriptors are freed while no accept is under way and
// every failure so far is recorded, the loops resume together, accept at
// once and run out again, fifty times over. Each round's log must read two
// runs, each 5ms, 10ms, 20ms, ...: the first while no descriptor was free,
// the second after the accepts that followed. A third would mean that a
// loop whose accept succeeded before another loop's failure reset the
// sequence by recording its success after it. The listen queue never runs
// empty meanwhile, so no accept finds it empty while holding the last free
// descriptor (accept4 takes one before it looks), which would make a
// concurrent accept fail while a descriptor is really free. A round ends as
// it freed them: the verdict is read and the limit raised while no accept
// is under way and every failure is recorded, so none of its failures is
// recorded in the next round.
TEST(AcceptBackoffRaceTest, DelaysDoubleStrictlyWhileManyLoopsRunOutOfDescriptors) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  constexpr unsigned kLoops = 32;
  constexpr int kClients = 64;
  constexpr int kFree = 16;
  constexpr int kIterations = 50;
  constexpr std::size_t kFailuresFirst = 3;  // 5ms, 10ms, 20ms
  constexpr std::size_t kFailuresAfter = 3;  // 5ms, 10ms, 20ms
  AcceptScript script;                       // only watches: every accept goes to the system
  InProcessServer server("127.0.0.1", kLoops);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(waitForListener(server.host(), server.port(), 5s));
  const int logReader = ::open(server.logPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logReader, 0);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

  // Idle: the readiness probe's connection is closed on the server's side
  // too, and the count holds still.
  int idleDescriptors = openDescriptorCount();
  int steadyReadings = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const int now = openDescriptorCount();
        steadyReadings = now == idleDescriptors ? steadyReadings + 1 : 0;
        idleDescriptors = now;
        return steadyReadings >= 10;
      },
      30s));  // long only for a loaded machine running 32 loops under a sanitizer

  int strict = 0;
  std::vector<std::string> broken;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // The server has accepted and closed every connection of the last round:
    // none can free a descriptor while this round holds them all. Each loop
    // has a queue of its own, which it drains once its own wait is over.
    ASSERT_TRUE(waitUntil(
        [&] {
          return queuedConnections(server.port()) == 0 && openDescriptorCount() == idleDescriptors;
        },
        10s))
        << openDescriptorCount() << " descriptors open, " << idleDescriptors << " when idle, "
        << queuedConnections(server.port()) << " connections queued";
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(clients.back(), 0) << std::strerror(errno);
    }
    // Gaps below the highest descriptor are filled, and the kFree numbers
    // above it held in reserve, so none is free under the limit.
    std::vector<int> fillers, reserve;
    const int highest = highestDescriptor();
    for (;;) {
      const int fd = ::fcntl(clients.front(), F_DUPFD_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      if (fd > highest) {
        reserve.push_back(fd);
        break;
      }
      fillers.push_back(fd);
    }
    while (reserve.size() < static_cast<std::size_t>(kFree)) {
      reserve.push_back(::fcntl(clients.front(), F_DUPFD_CLOEXEC, 0));
      ASSERT_GE(reserve.back(), 0) << std::strerror(errno);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + kFree);
    const std::size_t logStart = readFrom(logReader).size();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
          << std::strerror(errno);
    }
    // Every loop that was woken now waits. The reserve is freed between
    // accepts, with no failure still to be recorded: one recorded after the
    // accepts the freed descriptors allow would rightly start over at 5ms.
    std::vector<milliseconds> delays;
    const bool failedAtFirst = waitUntil(
        [&] {
          delays = acceptRetryDelays(readFrom(logReader).substr(logStart));
          return delays.size() >= kFailuresFirst;
        },
        10s);
    ASSERT_TRUE(script.whenQuiet([&] {
      for (int fd : reserve) ::close(fd);
    })) << "a failed accept was never recorded";
    const bool failedAgain = waitUntil(
        [&] {
          delays = acceptRetryDelays(readFrom(logReader).substr(logStart));
          const std::size_t second = secondRun(delays);
          return second != std::string::npos && delays.size() >= second + kFailuresAfter;
        },
        10s);

    const std::string heldAtEnd = failedAgain ? "" : descriptorsBelow(highest + 1 + kFree, server);

    // The verdict goes by what was logged while descriptors were exhausted,
    // every failure of that time recorded, and the descriptors come back in
    // that same moment: no accept can fail for want of them after it. One
    // that failed just after the verdict, before the limit was raised, could
    // be recorded by a loop that runs late, after the next round has begun:
    // its delay, logged before that round's log starts, would take that
    // round's 5ms, and the round would read one run only.
    std::vector<milliseconds> whileExhausted;
    int restored = -1;
    ASSERT_TRUE(script.whenQuiet([&] {
      whileExhausted = acceptRetryDelays(readFrom(logReader).substr(logStart));
      restored = ::setrlimit(RLIMIT_NOFILE, &saved) == 0 ? 0 : errno;
    })) << "a failed accept was never recorded";
    ASSERT_EQ(restored, 0) << std::strerror(restored);

    // Clients gone: the waiting loops accept what is left once their delay
    // ends, and a new client is answered, so the next round starts from 5ms.
    for (int fd : clients) ::close(fd);
    for (int fd : fillers) ::close(fd);
    if (!(failedAtFirst && failedAgain)) {
      const std::string log = readFrom(logReader);
      FAIL() << "accepting did not fail, or never again after the reserve was freed (" << heldAtEnd
             << "); log before the round:\n"
             << log.substr(0, logStart) << "log of the round:\n"
             << log.substr(logStart);
    }
    // Answered once a loop's wait is over and it accepts again.
    const Response probe =
        exchange(server.host(), server.port(), "GET / HTTP/1.1\r\nHost: p\r\n\r\n");
    ASSERT_TRUE(probe.complete && probe.status == 200) << "not serving after the descriptors";
    const std::size_t second = secondRun(whileExhausted);
    std::vector<milliseconds> twoRuns;
    if (second != std::string::npos) {
      twoRuns = doublingRetryDelays(second);
      for (milliseconds d : doublingRetryDelays(whileExhausted.size() - second)) {
        twoRuns.push_back(d);
      }
    }
    if (whileExhausted == twoRuns) {
      ++strict;
    } else {
      broken.push_back("round " + std::to_string(iteration) + ": " + delayText(whileExhausted));
    }
  }
  ::close(logReader);
  EXPECT_EQ(strict, kIterations) << ::testing::PrintToString(broken);
  std::cout << "[  FIGURES ] strictly doubling rounds: " << strict << " of " << kIterations << ", "
            << kLoops << " loops on " << server::usableCPUs() << " CPUs" << std::endl;
}

}  // namespace
}  // namespace peerlet::test
