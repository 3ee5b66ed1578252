// The built service end to end, each case in its own network namespace:
// it serves on port 90, logs every request, and stops in order on a signal.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/proc.h"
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

// Reads inotify events from `watch` until one reports peerlet.pid removed
// or the deadline passes; true when it was.
bool waitForPidFileRemoval(int watch, std::chrono::milliseconds deadline,
                           const std::function<void()>& meanwhile) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    meanwhile();
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 10) != 1) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0 && std::string(event->name) == "peerlet.pid") return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

// A supervisor may relaunch the moment the PID file goes, so the file must
// go only once "Server stopped" is in the log. The log here is a FIFO the
// test reads: filled to the last byte, it takes no line, and the PID file
// must stay; read again, it lets the stop go on, and when the file goes the
// last line is there.
TEST_F(ServiceTest, RemovesThePidFileOnlyOnceTheLastLineIsLogged) {
  const std::string logPath = dir_.file("peerlet.log");
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0) << std::strerror(errno);
  const int reader = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_DELETE | IN_MOVED_FROM), 0);
  std::string log;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
      log.append(buf, static_cast<std::size_t>(n));
    }
  };
  launchAndWait();
  ASSERT_TRUE(waitUntil(
      [&] {
        drain();
        return log.find(" Server started\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << log;

  // Fill the FIFO: blocks of halving size until not even one byte fits.
  const std::size_t before = log.size();
  const int filler = ::open(logPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(filler, block.data(), size) == static_cast<ssize_t>(size)) filled += size;
  }
  ::close(filler);

  ASSERT_EQ(::kill(service_.pid(), SIGTERM), 0);
  const bool removedEarly = waitForPidFileRemoval(watch, std::chrono::seconds(1), [] {});
  EXPECT_FALSE(removedEarly) << "the PID file went while the log could take no line";
  // By then the loops have ended, the entry thread alone waits on the last
  // line, and the listener is closed: port 90 takes no connection, though
  // the PID file is still there.
  EXPECT_TRUE(waitUntil([&] { return statusField(service_.pid(), "Threads") == "1"; },
                        std::chrono::seconds(10)))
      << "threads: " << statusField(service_.pid(), "Threads");
  std::string error;
  const int late = connectTo("127.0.0.1", 90, &error);
  EXPECT_LT(late, 0) << "port 90 still accepts while the last line waits";
  if (late >= 0) ::close(late);
  const bool removed =
      removedEarly || waitForPidFileRemoval(watch, std::chrono::seconds(10), drain);
  drain();  // what was written before the removal
  EXPECT_TRUE(removed);
  ASSERT_GE(log.size(), before + filled);
  EXPECT_EQ(log.substr(before, filled), std::string(filled, 'f'));
  const std::string stopLog = log.substr(before + filled);
  EXPECT_EQ(lastLogMessage(stopLog), "Server stopped") << "when the PID file went: " << stopLog;
  const Exit exit = service_.waitForEnd();
  EXPECT_TRUE(exit.ended && exit.exited && exit.status == 0);
  ::close(watch);
  ::close(reader);
}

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

// What a process's descriptors and threads show of its event loops.
struct LoopTrace {
  int rings = 0;      // anon_inode:[io_uring]
  int epollSets = 0;  // anon_inode:[eventpoll]
  int threads = 0;
};

int entriesIn(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(listing)) n += entry->d_name[0] == '.' ? 0 : 1;
  ::closedir(listing);
  return n;
}

LoopTrace loopTraceOf(pid_t pid) {
  LoopTrace trace;
  trace.threads = entriesIn("/proc/" + std::to_string(pid) + "/task");
  for (const auto& [fd, target] : openDescriptors(pid)) {
    if (target == "anon_inode:[io_uring]") ++trace.rings;
    if (target == "anon_inode:[eventpoll]") ++trace.epollSets;
  }
  return trace;
}

// Whether this process may set up an io_uring; a service it launches
// inherits the same seccomp filter, if any, and so the same answer.
bool processMaySetUpIoUring() {
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, 1, &params);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Run plainly the service must pick io_uring here, and under
// without-io-uring it must fall back to epoll and serve the same.
TEST_F(ServiceTest, ServesOnIoUringWhereTheKernelAllowsItElseOnEpoll) {
  launchAndWait();
  EXPECT_EQ(exchange("127.0.0.1", 90, "GET / HTTP/1.0\r\nX-Real-Ip: 192.0.2.7\r\n\r\n").body,
            "192.0.2.7\n");
  // Each loop sets itself up on its own thread, the first may serve before
  // the last is ready: wait for the whole set.
  const bool uring = processMaySetUpIoUring();
  LoopTrace trace;
  const bool settled = waitUntil(
      [&] {
        trace = loopTraceOf(service_.pid());
        const int loops = trace.threads - 1;  // beside the entry thread
        return loops >= 1 && (uring ? trace.rings : trace.epollSets) == loops;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(settled) << (uring ? "io_uring" : "epoll") << " expected; threads " << trace.threads
                       << ", rings " << trace.rings << ", epoll sets " << trace.epollSets;
  if (!uring) {
    EXPECT_EQ(trace.rings, 0);
  }
  EXPECT_EQ(service_.stop(SIGTERM).status, 0);
}

// A socket on port 90 for every local address, as another program would
// hold it; with `reusePort` as one that would share the port if it could.
int holdPortNinety(bool reusePort) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(90);
  const int off = 0, on = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whatever holds port 90 (another program, one that would share the port,
// or this service started from another directory), the start fails in the
// background with one line and status 1, and what held the port keeps every
// connection.
TEST_F(ServiceTest, EndsWithStatusOneWhenPortNinetyIsTaken) {
  enum class Holder { Program, SharingProgram, Instance };
  for (const Holder holder : {Holder::Program, Holder::SharingProgram, Holder::Instance}) {
    SCOPED_TRACE(static_cast<int>(holder));
    int blocker = -1;
    TempDir firstDir;
    LaunchedService first;
    if (holder == Holder::Instance) {
      ASSERT_EQ(first.launch(firstDir.path()), "");
      ASSERT_TRUE(first.waitUntilServing()) << first.log();
    } else {
      blocker = holdPortNinety(holder == Holder::SharingProgram);
      ASSERT_GE(blocker, 0) << std::strerror(errno);
    }

    TempDir dir;
    LaunchedService second;
    ASSERT_EQ(second.launch(dir.path()), "");
    const Exit exit = second.waitForEnd();
    ASSERT_TRUE(exit.ended);
    EXPECT_EQ(exit.status, 1);
    const std::string log = second.log();
    EXPECT_NE(log.find("Starting server on :90\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Error starting server: listen tcp :90: bind: Address already in use\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Server stopped"), std::string::npos) << log;

    if (holder == Holder::Instance) {
      // None of the connections goes to a group the second one joined.
      constexpr int kConnections = 32;
      for (int i = 0; i < kConnections; ++i) {
        const Response r = exchange("127.0.0.1", 90, "GET / HTTP/1.1\r\nHost: p\r\n\r\n");
        ASSERT_TRUE(r.complete && r.status == 200) << i;
      }
      EXPECT_EQ(first.stop(SIGTERM).status, 0);
      EXPECT_EQ(occurrences(first.log(), "Handled request from 127.0.0.1:"), kConnections)
          << first.log();
    } else {
      // The port stays the holder's: a connection reaches it.
      std::string error;
      const int fd = connectTo("127.0.0.1", 90, &error);
      ASSERT_GE(fd, 0) << error;
      ::close(fd);
      const int accepted = ::accept4(blocker, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      EXPECT_GE(accepted, 0) << std::strerror(errno);
      if (accepted >= 0) ::close(accepted);
      ::close(blocker);
    }
  }
}

}  // namespace
}  // namespace peerlet::test
