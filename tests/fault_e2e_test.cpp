// Faults and load on the built service, end to end, each case in its own
// network namespace and launch directory: descriptors running out, a log
// that cannot be written, idle and slow clients, request smuggling probes, a
// stop under load, a crash, and many clients logging at once. Every case is
// bounded in count and time and reports its figures, as test properties and
// one summary line, so that a run can be quoted.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/other_users.h"
#include "support/proc.h"
#include "support/service.h"
#include "support/small_disk.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client socket that closes itself.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Connection() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Connection connectToService(std::string* error) {
  return Connection(connectTo("127.0.0.1", 90, error));
}

// A request whose X-Real-Ip is `tag`: the reply and the log line carry the
// tag, so each can be traced to the request that caused it.
std::string requestTagged(const std::string& tag) {
  return "GET / HTTP/1.1\r\nHost: peerlet\r\nX-Real-Ip: " + tag + "\r\n\r\n";
}

bool answers(const Response& r, const std::string& tag) {
  return r.complete && r.status == 200 && r.body == tag + "\n";
}

// The TCP sockets of the process's network namespace that are not
// listening, by their "socket:[inode]" names.
std::set<std::string> tcpConnectionsOf(pid_t pid) {
  std::set<std::string> connections;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (state != "0A") connections.insert("socket:[" + inode + "]");  // 0A: listening
    }
  }
  return connections;
}

// Descriptors a process holds: how many, how many are sockets, how many of
// those are TCP connections, and what each refers to.
struct Descriptors {
  int total = 0;
  int sockets = 0;
  int connections = 0;
  std::vector<std::string> targets;
};

Descriptors descriptorsOf(pid_t pid) {
  Descriptors d;
  const std::set<std::string> connections = tcpConnectionsOf(pid);
  for (const auto& [fd, target] : openDescriptors(pid)) {
    ++d.total;
    if (target.empty()) continue;
    d.targets.push_back(target);
    if (target.starts_with("socket:")) ++d.sockets;
    if (connections.contains(target)) ++d.connections;
  }
  return d;
}

// Raises this process's soft descriptor limit to at least `count`; false when
// the hard limit does not allow it.
bool allowDescriptors(rlim_t count) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The last `count` lines of a log, for failure messages.
std::string lastLines(const std::string& log, int count) {
  std::size_t at = log.size();
  for (int n = 0; n <= count && at > 0; ++n) at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at + 1);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }

  ::testing::AssertionResult launchAndWait() {
    if (std::string err = service_.launch(dir_.path()); !err.empty()) {
      return ::testing::AssertionFailure() << err;
    }
    if (!service_.waitUntilServing()) {
      return ::testing::AssertionFailure() << "not serving; log:\n" << service_.log();
    }
    return ::testing::AssertionSuccess();
  }

  // The entry thread logs "Server started" once the server thread runs,
  // which may accept before that: a test that measures lines waits for it.
  ::testing::AssertionResult startedLineLogged() {
    if (waitUntil([&] { return service_.log().find(" Server started\n") != std::string::npos; },
                  std::chrono::seconds(10))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"Server started\"; log:\n" << service_.log();
  }

  // SIGTERM: exit status 0, and the stop sequence removed the PID file.
  void expectOrderlyStop() {
    const Exit exit = service_.stop(SIGTERM);
    ASSERT_TRUE(exit.ended) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(fileExists(pidFile()));
  }

  // Each figure becomes a test property, and all go on one summary line.
  void report(const std::vector<std::pair<std::string, long long>>& figures) {
    std::string line = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    line += ":";
    for (const auto& [name, value] : figures) {
      RecordProperty(name, std::to_string(value));
      line += " " + name + "=" + std::to_string(value);
    }
    std::cout << "[  FIGURES ] " << line << std::endl;
  }

  // Waits until the service has settled: every loop has its descriptors and
  // the readiness probe's connection is gone, leaving no connection, only
  // the listeners. Long only for a loaded machine; it ends once the count
  // holds still.
  ::testing::AssertionResult settledDescriptors(Descriptors* settled) {
    int steadyReadings = 0;
    const bool steady = waitUntil(
        [&] {
          const Descriptors now = descriptorsOf(service_.pid());
          steadyReadings = now.total == settled->total ? steadyReadings + 1 : 0;
          *settled = now;
          return settled->connections == 0 && steadyReadings >= 20;
        },
        30s);
    if (steady) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "descriptors never settled; log:\n" << service_.log();
  }

  std::string pidFile() const { return dir_.file("peerlet.pid"); }

  TempDir dir_;
  LaunchedService service_;
};

std::vector<milliseconds> sorted(std::vector<milliseconds> delays) {
  std::sort(delays.begin(), delays.end());
  return delays;
}

// Why `delays`, in log order, are not runs that each start at 5ms and double
// up to 1s ("" when they are). A run restarts only after a success.
std::string notRunsOfDoubling(const std::vector<milliseconds>& delays) {
  milliseconds previous{0};
  for (milliseconds d : delays) {
    const milliseconds next = previous.count() ? std::min(2 * previous, milliseconds(1000)) : 5ms;
    if (d != 5ms && d != next) {
      return std::to_string(d.count()) + "ms after " + std::to_string(previous.count()) + "ms";
    }
    previous = d;
  }
  return "";
}

TEST_F(FaultTest, BacksOffWhileOutOfDescriptorsAndServesAgainOnceClientsLeave) {
  ASSERT_TRUE(launchAndWait());
  // The limit is lowered only once the service has settled, so the figures
  // below count from a known base.
  Descriptors base;
  ASSERT_TRUE(settledDescriptors(&base));
  constexpr int kFree = 32;
  const rlim_t limit = static_cast<rlim_t>(base.total + kFree);
  const rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // Twice as many clients as free descriptors, each sending a request: the
  // first kFree are accepted, the others wait in the listen queue.
  std::vector<Connection> clients;
  for (int i = 0; i < 2 * kFree; ++i) {
    std::string error;
    clients.push_back(connectToService(&error));
    ASSERT_GE(clients.back().fd(), 0) << error;
    ASSERT_TRUE(sendAll(clients.back().fd(), requestTagged("held" + std::to_string(i))));
  }
  // Held until the delay reaches its cap: 5ms + 10ms + ... + 640ms, then 1s.
  ASSERT_TRUE(
      waitUntil([&] { return service_.log().find("; retrying in 1s\n") != std::string::npos; }, 5s))
      << service_.log();
  const std::string heldLog = service_.log();
  EXPECT_EQ(::kill(service_.pid(), 0), 0) << "the service ended";
  EXPECT_NE(heldLog.find(" http: Accept error: accept tcp [::]:90: accept4: Too many open "
                         "files; retrying in 5ms\n"),
            std::string::npos)
      << heldLog;
  // One run, 5ms doubling up to 1s, with no restart: no accept that began
  // before a failure may reset the delays by succeeding just after it. Only
  // the very first failure may stand alone. Until one accept has failed, the
  // loops accept side by side, and an accept4 that finds its own loop's
  // queue empty holds the last free slot while it looks, so another loop's
  // accept can fail just then. The slot then goes to a real success, and
  // the run starts over from 5ms.
  std::vector<milliseconds> heldDelays = acceptRetryDelays(heldLog);
  if (heldDelays.size() > 1 && heldDelays[0] == 5ms && heldDelays[1] == 5ms) {
    heldDelays.erase(heldDelays.begin());
  }
  EXPECT_EQ(heldDelays, doublingRetryDelays(heldDelays.size())) << heldLog;

  // Full: every descriptor up to the limit is in use, and the clients
  // holding one are the ones answered, decided before any leaves.
  const Descriptors full = descriptorsOf(service_.pid());
  EXPECT_EQ(full.total, static_cast<int>(limit));
  std::vector<bool> wasAnswered;
  for (const Connection& c : clients) wasAnswered.push_back(hasReplyWaiting(c.fd()));
  int answeredWhileFull = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!wasAnswered[i]) continue;
    EXPECT_TRUE(answers(readResponse(clients[i].fd(), false, 2s), "held" + std::to_string(i)));
    ++answeredWhileFull;
    clients[i].close();
  }
  EXPECT_EQ(answeredWhileFull, full.connections);
  EXPECT_EQ(answeredWhileFull, kFree);

  // Those clients have left: the ones that waited are accepted and answered.
  int answeredAfter = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (wasAnswered[i]) continue;
    const std::string tag = "held" + std::to_string(i);
    if (answers(readResponse(clients[i].fd(), false, 5s), tag)) {
      ++answeredAfter;
    } else {
      ADD_FAILURE() << tag << " was never answered";
    }
  }
  EXPECT_EQ(answeredAfter, 2 * kFree - answeredWhileFull);
  clients.clear();
  EXPECT_TRUE(answers(exchange("127.0.0.1", 90, requestTagged("fresh")), "fresh"));

  // Failures after accepts succeeded again start over at 5ms.
  const std::string log = service_.log();
  const std::vector<milliseconds> later = acceptRetryDelays(log.substr(heldLog.size()));
  if (!later.empty()) {
    EXPECT_EQ(sorted(later).front(), 5ms) << log;
  }
  EXPECT_EQ(notRunsOfDoubling(later), "") << log;
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{}) << log;
  expectOrderlyStop();

  std::string sequence;
  for (milliseconds d : heldDelays) sequence += std::to_string(d.count()) + " ";
  RecordProperty("held_delays_ms", sequence);
  report({{"descriptor_limit", static_cast<long long>(limit)},
          {"clients_opened", 2 * kFree},
          {"answered_while_full", answeredWhileFull},
          {"answered_after_release", answeredAfter},
          {"accept_faults_logged_while_held", static_cast<long long>(heldDelays.size())},
          {"accept_faults_logged_after_release", static_cast<long long>(later.size())}});
}

// Clients that connect as soon as port 90 takes connections, each sending one
// request: gathered from before the service starts, they meet it as it
// starts, as a crowd reconnecting to a restarted service does.
class Crowd {
 public:
  explicit Crowd(std::size_t size) : thread_([this, size] { gather(size); }) {}
  ~Crowd() {
    stop_ = true;
    join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Waits until every client has connected (or the crowd gave up, after 10 s
  // or once told to stop); the connections made.
  std::vector<Connection>& gathered() {
    join();
    return clients_;
  }
  void stop() { stop_ = true; }

 private:
  void gather(std::size_t size) {
    const auto until = Clock::now() + 10s;
    while (clients_.size() < size && !stop_ && Clock::now() < until) {
      std::string error;
      Connection c = connectToService(&error);
      if (c.fd() < 0) continue;  // nothing listens yet
      if (!sendAll(c.fd(), requestTagged("crowd" + std::to_string(clients_.size())))) continue;
      clients_.push_back(std::move(c));
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> stop_{false};
  std::vector<Connection> clients_;
  std::thread thread_;
};

// A crowd meets the service as it starts, and its descriptor limit is
// lowered as soon as its PID file names it, so the crowd runs it out of
// descriptors while it starts. Every loop is set up before any accepts, so
// that costs accept back-offs and nothing more: the service serves on and
// answers once the crowd has left. Run many times, since the start and the
// crowd race (as many runs as fit in a time budget, for the slower
// sanitizer builds).
TEST_F(FaultTest, ACrowdAtStartShortOfDescriptorsCostsOnlyAcceptBackOffs) {
  constexpr int kRuns = 50;
  constexpr auto kBudget = 60s;
  constexpr int kFree = 16;
  constexpr std::size_t kCrowd = 3 * kFree;
  ASSERT_TRUE(allowDescriptors(2 * kCrowd + 256));
  // What the started service holds: the limit leaves it kFree more.
  ASSERT_TRUE(launchAndWait());
  Descriptors started;
  ASSERT_TRUE(settledDescriptors(&started));
  expectOrderlyStop();
  const rlim_t limit = static_cast<rlim_t>(started.total + kFree);
  const rlimit low{limit, limit};

  int runs = 0, keptServing = 0;
  std::size_t logStart = service_.log().size();
  const auto start = Clock::now();
  for (; runs < kRuns && !HasFailure() && (runs == 0 || Clock::now() - start < kBudget); ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs));
    Crowd crowd(kCrowd);
    ASSERT_EQ(service_.launch(dir_.path()), "");
    ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_NOFILE, &low, nullptr), 0)
        << std::strerror(errno) << "; log:\n"
        << service_.log().substr(logStart);
    std::vector<Connection>& clients = crowd.gathered();
    ASSERT_EQ(clients.size(), kCrowd) << service_.log().substr(logStart);
    // Latecomers, in case the crowd was all taken before the limit came
    // down: now the service surely runs out.
    for (int i = 0; i < kFree; ++i) {
      std::string error;
      clients.push_back(connectToService(&error));
      ASSERT_GE(clients.back().fd(), 0) << error << "; log:\n" << service_.log().substr(logStart);
      ASSERT_TRUE(sendAll(clients.back().fd(), requestTagged("late" + std::to_string(i))));
    }
    bool ended = false;
    EXPECT_TRUE(waitUntil(
        [&] {
          ended = service_.waitForEnd(0ms).ended;
          return ended || service_.log().find("accept4: Too many open files; retrying in ",
                                              logStart) != std::string::npos;
        },
        10s))
        << "never ran out of descriptors";
    ASSERT_FALSE(ended) << "the service ended; log:\n" << service_.log().substr(logStart);
    clients.clear();  // the crowd leaves
    const bool answered = answers(exchange("127.0.0.1", 90, requestTagged("fresh")), "fresh");
    const std::string log = service_.log().substr(logStart);
    EXPECT_TRUE(answered) << "a request after the crowd left was not answered; log:\n" << log;
    EXPECT_EQ(occurrences(log, "Error starting server"), 0u) << log;
    expectOrderlyStop();
    logStart += log.size();
    if (answered && !HasFailure()) ++keptServing;
  }
  report({{"runs", runs},
          {"kept_serving", keptServing},
          {"descriptor_limit", static_cast<long long>(limit)},
          {"crowd_each_run", static_cast<long long>(kCrowd + kFree)}});
}

// A start that cannot set up every loop fails as a failed listen does:
// "Error starting server: ..." and exit status 1, with nothing served, not
// even to a crowd waiting as it starts. The limits go down from one below
// what the started service holds until the listener itself, or the
// launcher, no longer fits.
TEST_F(FaultTest, ALoopThatCannotBeSetUpFailsTheStartBeforeAnythingIsServed) {
  constexpr std::size_t kCrowd = 16;
  ASSERT_TRUE(launchAndWait());
  Descriptors started;
  ASSERT_TRUE(settledDescriptors(&started));
  expectOrderlyStop();

  int runs = 0, loopFailures = 0;
  std::size_t logStart = service_.log().size();
  for (int limit = started.total - 1; limit > 0 && !HasFailure(); --limit, ++runs) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    Crowd crowd(kCrowd);
    const std::string launched = service_.launchCommand(
        {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
         "--", PEERLET_BINARY},
        dir_.path());
    if (!launched.empty()) {
      // Below what the launcher itself needs: no service ran.
      EXPECT_NE(launched.find("Unable to run: "), std::string::npos) << launched;
      break;
    }
    const Exit exit = service_.waitForEnd();
    crowd.stop();
    ASSERT_TRUE(exit.ended) << "still serving; log:\n" << service_.log().substr(logStart);
    EXPECT_TRUE(exit.exited && exit.status == 1)
        << "status " << exit.status << ", signal " << exit.signal;
    const std::string log = service_.log().substr(logStart);
    logStart += log.size();
    const std::size_t failure = log.find(" Error starting server: ");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_EQ(handledAddresses(log), (std::map<std::string, int>{})) << log;
    for (const Connection& c : crowd.gathered()) {
      EXPECT_EQ(readUntilClose(c.fd(), 5s), "") << "a client was answered; log:\n" << log;
    }
    // The listener is opened before the loops: once it fails, no loop was tried.
    const std::string_view listenFailed = " Error starting server: listen tcp ";
    if (log.compare(failure, listenFailed.size(), listenFailed) == 0) break;
    ++loopFailures;
  }
  EXPECT_GT(loopFailures, 0);
  report({{"limits_tried", runs}, {"loop_set_up_failures", loopFailures}});
}

// A thread that cannot be started (here: the user's process limit is
// reached) fails the start as a loop that cannot be set up does, never by an
// exception that aborts the process. The limits go up from two tasks until
// the service has all the threads it starts. The service runs as a user no
// account has, so its tasks are the only ones the limit counts.
TEST_F(FaultTest, AThreadThatCannotBeStartedFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  constexpr uid_t kUser = 47291;
  const std::string setpriv = findProgram("setpriv");
  ASSERT_NE(setpriv, "") << "setpriv (util-linux) is missing";
  const ReachableCopy binary(PEERLET_BINARY, "/var/tmp");
  ASSERT_EQ(binary.error(), "");
  ASSERT_EQ(::chown(dir_.path().c_str(), kUser, kUser), 0) << std::strerror(errno);
  const std::string user = std::to_string(kUser);

  int threadFailures = 0;
  bool served = false;
  std::size_t logStart = 0;
  for (int limit = 2; limit <= 256 && !served && !HasFailure(); ++limit) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    // LeakSanitizer, in a sanitizer build, checks at exit from a thread of
    // its own, which the limit would refuse.
    const std::string launched = service_.launchCommand(
        {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "/usr/bin/prlimit",
         "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit), "--", setpriv,
         "--reuid=" + user, "--regid=" + user, "--clear-groups", "--inh-caps=+net_bind_service",
         "--ambient-caps=+net_bind_service", binary.path()},
        dir_.path());
    // At a low limit the change of user itself may be refused (EAGAIN) while
    // the last run's tasks still count against it: the next limit is tried.
    // Any other refusal means users cannot be changed here.
    const bool userChange = launched.find("setpriv:") != std::string::npos;
    if (userChange && launched.find("Resource temporarily unavailable") == std::string::npos) {
      GTEST_SKIP() << launched;
    }
    if (userChange) continue;
    if (!launched.empty()) {
      // The launcher could not start the background instance.
      EXPECT_NE(launched.find("Unable to run: "), std::string::npos) << launched;
      continue;
    }
    Exit exit;
    ASSERT_TRUE(waitUntil(
        [&] {
          exit = service_.waitForEnd(0ms);
          served =
              !exit.ended && answers(exchange("127.0.0.1", 90, requestTagged("probe")), "probe");
          return exit.ended || served;
        },
        10s));
    const std::string log = service_.log().substr(logStart);
    logStart += log.size();
    if (served) break;
    EXPECT_TRUE(exit.exited && exit.status == 1)
        << "status " << exit.status << ", signal " << exit.signal << "; log:\n"
        << log;
    // Near the limit the kernel may refuse a loop's ring (ENOMEM) instead of
    // a thread: a start failure all the same, as long as nothing was served.
    ASSERT_NE(log.find(" Error starting server: "), std::string::npos) << log;
    EXPECT_EQ(handledAddresses(log), (std::map<std::string, int>{})) << log;
    if (log.find(" Error starting server: pthread_create: Resource temporarily unavailable\n") !=
        std::string::npos) {
      ++threadFailures;
    }
  }
  EXPECT_TRUE(served);
  EXPECT_GT(threadFailures, 0);
  if (served) expectOrderlyStop();
  report({{"thread_start_failures", threadFailures}});
}

TEST_F(FaultTest, AnswersAndStopsInOrderWhenTheLogCannotBeWritten) {
  // /dev/full opens like any file, and every write to it fails with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", dir_.file("peerlet.log").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(launchAndWait());
  // Standard output, standard error and the service log's own handle.
  const std::vector<std::string> targets = descriptorsOf(service_.pid()).targets;
  const auto onFull = std::count(targets.begin(), targets.end(), "/dev/full");
  EXPECT_GE(onFull, 3);

  constexpr int kConnections = 4;
  constexpr int kRequestsEach = 100;
  int answered = 0;
  for (int c = 0; c < kConnections; ++c) {
    std::string error;
    const Connection conn = connectToService(&error);
    ASSERT_GE(conn.fd(), 0) << error;
    ResponseReader reader(conn.fd());
    for (int r = 0; r < kRequestsEach; ++r) {
      const std::string tag = "full-c" + std::to_string(c) + "-r" + std::to_string(r);
      ASSERT_TRUE(sendAll(conn.fd(), requestTagged(tag)));
      if (answers(reader.next(), tag)) ++answered;
    }
  }
  EXPECT_EQ(answered, kConnections * kRequestsEach);
  EXPECT_EQ(::kill(service_.pid(), 0), 0) << "the service ended";
  char target[64] = {};
  EXPECT_GT(::readlink(dir_.file("peerlet.log").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/full") << "the log link was replaced";
  expectOrderlyStop();

  // Every line the service wrote failed: the announcement, "Server started",
  // one line per request and "Server stopped".
  report({{"log_handles_on_dev_full", onFull},
          {"requests_sent", kConnections * kRequestsEach},
          {"requests_answered", answered},
          {"log_lines_refused", answered + 3}});
}

// The log file fills up at every byte offset of a request's line and of a
// turn's batch of lines (here the process's file-size limit, which cuts a
// write at exactly the byte it says; the kernel then refuses with EFBIG and
// raises SIGXFSZ, whose default action would end the service). The start of
// a line that does not fit is taken back out and the lines after it are lost
// whole: every line in the file is one the service wrote whole. The service
// answers on, and once there is room again logging resumes.
TEST_F(FaultTest, KeepsOnlyWholeLinesWhenTheLogFillsUpAtAnyOffset) {
  ASSERT_TRUE(launchAndWait());
  std::string error;
  const Connection conn = connectToService(&error);
  ASSERT_GE(conn.fd(), 0) << error;
  ResponseReader reader(conn.fd());
  // Sends the requests together, so that one loop turn serves them and
  // logs their lines in one write; true when each was answered.
  auto ask = [&](const std::vector<std::string>& tags) {
    std::string requests;
    for (const std::string& tag : tags) requests += requestTagged(tag);
    if (!sendAll(conn.fd(), requests)) return false;
    bool all = true;
    for (const std::string& tag : tags) all = answers(reader.next(), tag) && all;
    return all;
  };
  // Tags of one length, so every line has the same length: the kind (probe,
  // cut, resumed), the room left and the line's place in its batch.
  auto tag = [](char kind, std::size_t offset, std::size_t line) {
    char text[32];
    std::snprintf(text, sizeof text, "%c-%04zu-%zu", kind, offset, line);
    return std::string(text);
  };
  auto setFileSizeLimit = [&](rlim_t soft) {
    const rlimit limit{soft, RLIM_INFINITY};
    return ::prlimit(service_.pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  };
  ASSERT_TRUE(startedLineLogged());
  std::size_t size = service_.log().size();
  ASSERT_TRUE(ask({tag('p', 0, 0)}));
  const std::size_t lineLength = service_.log().size() - size;

  std::map<std::string, int> expected = handledAddresses(service_.log());
  int cuts = 0, answered = 0;
  for (const std::size_t batch : {std::size_t{1}, std::size_t{3}}) {
    for (std::size_t offset = 0; offset <= batch * lineLength && !HasFailure(); ++offset) {
      SCOPED_TRACE("batch " + std::to_string(batch) + ", room " + std::to_string(offset));
      size = service_.log().size();
      std::vector<std::string> tags;
      for (std::size_t i = 0; i < batch; ++i) tags.push_back(tag('c', offset, i));
      ASSERT_TRUE(setFileSizeLimit(size + offset)) << std::strerror(errno);
      ASSERT_TRUE(ask(tags));
      answered += static_cast<int>(batch);
      const std::size_t whole = offset / lineLength;
      for (std::size_t i = 0; i < whole; ++i) ++expected[tags[i]];
      EXPECT_EQ(service_.log().size(), size + whole * lineLength);
      cuts += offset % lineLength != 0 ? 1 : 0;
      ASSERT_TRUE(setFileSizeLimit(RLIM_INFINITY)) << std::strerror(errno);
      const std::string resumed = tag('r', offset, batch);
      ASSERT_TRUE(ask({resumed}));
      ++expected[resumed];
    }
  }
  expectOrderlyStop();
  const std::string log = service_.log();
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});
  EXPECT_EQ(handledAddresses(log), expected);
  EXPECT_EQ(lastLogMessage(log), "Server stopped");
  report({{"line_length", static_cast<long long>(lineLength)},
          {"requests_answered_while_full", answered},
          {"lines_cut_and_taken_back", cuts}});
}

// A disk that really fills up: a small tmpfs, which takes a write a page at
// a time, so the log's size picks where a write is cut. A line cut inside
// its address is taken back out, never left to read as a line about another
// client, and once there is room again the next line is whole.
TEST_F(FaultTest, TakesALineCutByAFullDiskBackOut) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  SmallDisk disk(16 * page);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  ASSERT_EQ(service_.launch(disk.path()), "");
  ASSERT_TRUE(service_.waitUntilServing()) << service_.log();
  std::string error;
  const Connection conn = connectToService(&error);
  ASSERT_GE(conn.fd(), 0) << error;
  ResponseReader reader(conn.fd());
  std::map<std::string, int> expected;
  auto ask = [&](const std::string& tag) {
    return sendAll(conn.fd(), requestTagged(tag)) && answers(reader.next(), tag);
  };
  // What a line holds besides its address.
  ASSERT_TRUE(startedLineLogged());
  std::size_t size = service_.log().size();
  ASSERT_TRUE(ask("probe"));
  ++expected["probe"];
  const std::size_t frame = service_.log().size() - size - std::string("probe").size();

  const std::string cut = "10.0.0.123";
  const std::size_t cutLine = frame + cut.size();
  for (const std::size_t room : {std::size_t{1}, cutLine - 4, cutLine - 1}) {
    SCOPED_TRACE("room " + std::to_string(room));
    // One line pads the log until `room` bytes are left in its last page.
    size = service_.log().size();
    std::size_t padding = (2 * page - room - size % page) % page;
    if (padding <= frame) padding += page;
    const std::string pad(padding - frame, 'p');
    ASSERT_TRUE(ask(pad));
    ++expected[pad];
    size += padding;
    ASSERT_EQ(service_.log().size(), size);
    ASSERT_TRUE(disk.fill());
    EXPECT_TRUE(ask(cut));
    EXPECT_EQ(service_.log().size(), size) << "the cut line stayed";
    ASSERT_TRUE(disk.free());
    const std::string resumed = "resumed-" + std::to_string(room);
    EXPECT_TRUE(ask(resumed));
    ++expected[resumed];
    EXPECT_EQ(service_.log().size(), size + frame + resumed.size());
  }
  expectOrderlyStop();
  const std::string log = service_.log();
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});
  EXPECT_EQ(handledAddresses(log), expected);
}

// The log rotated by copy and truncation, over and over, while it is full:
// a file-size limit that most batches meet, or a small disk with little
// room left. Keep-alive clients keep every loop logging lines with unique
// addresses meanwhile. Every copy and the file itself hold whole lines of
// the service's forms only, no zero byte and no line twice; lines that did
// not fit are lost whole, and once the rotations end the next line is
// logged.
class RotatedWhileFullTest : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RotatedWhileFullTest, KeepsOnlyWholeLinesInEveryCopy) {
  const bool smallDisk = GetParam();
  constexpr int kClients = 6;
  constexpr int kBatches = 150;
  constexpr int kWindow = 4;
  constexpr int kRotations = 60;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::optional<SmallDisk> disk;
  if (smallDisk) {
    disk.emplace(16 * page);
    if (!disk->error().empty()) GTEST_SKIP() << disk->error();
    ASSERT_TRUE(writeWholeFile(disk->file("filler"), std::string(20 * 1024, 'f')));
    ASSERT_EQ(service_.launch(disk->path()), "");
    ASSERT_TRUE(service_.waitUntilServing()) << service_.log();
  } else {
    ASSERT_TRUE(launchAndWait());
  }
  ASSERT_TRUE(startedLineLogged());
  const std::string logPath = (smallDisk ? disk->path() : dir_.path()) + "/peerlet.log";
  if (!smallDisk) {
    const rlimit limit{3000, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }

  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::string error;
      const Connection conn = connectToService(&error);
      if (conn.fd() < 0) {
        failed = true;
        return;
      }
      ResponseReader reader(conn.fd());
      for (int b = 0; b < kBatches && !failed; ++b) {
        std::string requests;
        std::vector<std::string> tags;
        for (int i = 0; i < kWindow; ++i) {
          char tag[32];
          std::snprintf(tag, sizeof tag, "ct-%d-%05d-ppp", c, b * kWindow + i);
          tags.push_back(tag);
          requests += requestTagged(tag);
        }
        if (!sendAll(conn.fd(), requests)) failed = true;
        for (const std::string& tag : tags) {
          if (!failed && !answers(reader.next(), tag)) failed = true;
        }
      }
    });
  }
  std::vector<std::string> copies;
  for (int r = 0; r < kRotations; ++r) {
    std::this_thread::sleep_for(10ms);
    copies.push_back(readFile(logPath));
    ASSERT_EQ(::truncate(logPath.c_str(), 0), 0) << std::strerror(errno);
  }
  for (std::thread& t : clients) t.join();
  ASSERT_FALSE(failed) << "a request was not answered";
  if (!smallDisk) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service_.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  }
  ASSERT_EQ(::truncate(logPath.c_str(), 0), 0);  // room for the last line on either disk
  {
    std::string error;
    const Connection conn = connectToService(&error);
    ASSERT_GE(conn.fd(), 0) << error;
    ResponseReader reader(conn.fd());
    ASSERT_TRUE(sendAll(conn.fd(), requestTagged("after")));
    ASSERT_TRUE(answers(reader.next(), "after"));
  }
  expectOrderlyStop();
  copies.push_back(readFile(logPath));

  std::map<std::string, int> counts;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i + 1 < copies.size() ? "copy " + std::to_string(i) : std::string("the log"));
    std::string text = copies[i];
    // A copy read while a write is in progress may end inside it, as any
    // copier's read may (the package's rule pauses the service for that).
    // What the log itself leaves is whole: the file at the end is checked
    // as it is, and a copy's only allowance is that torn end.
    if (i + 1 < copies.size()) text.erase(text.rfind('\n') + 1);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a zero byte at " << text.find('\0');
    EXPECT_EQ(unknownLogLines(text), std::vector<std::string>{});
    for (const auto& [address, n] : handledAddresses(text)) {
      counts[address] += n;
      lines += static_cast<std::size_t>(n);
    }
  }
  for (const auto& [address, n] : counts) EXPECT_EQ(n, 1) << address << " logged " << n << " times";
  EXPECT_EQ(counts["after"], 1) << "the line once there is room again";
  report({{"rotations", kRotations},
          {"requests_answered", kClients * kBatches * kWindow},
          {"lines_kept", static_cast<long long>(lines)}});
}

INSTANTIATE_TEST_SUITE_P(FileSizeLimitOrSmallDisk, RotatedWhileFullTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "SmallDisk" : "FileSizeLimit"; });

TEST_F(FaultTest, AnswersANormalClientWhileThousandsAreIdleOrSlow) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 500;
  constexpr std::size_t kBytesPerRound = 2;
  if (!allowDescriptors(kIdle + kSlow + 256)) {
    GTEST_SKIP() << "the hard descriptor limit is below " << kIdle + kSlow + 256;
  }
  ASSERT_TRUE(launchAndWait());

  std::vector<Connection> idle, slow;
  std::vector<std::string> slowRequests;
  std::vector<std::size_t> slowSent(kSlow, 0);
  for (int i = 0; i < kIdle; ++i) {
    std::string error;
    idle.push_back(connectToService(&error));
    ASSERT_GE(idle.back().fd(), 0) << error;
  }
  for (int i = 0; i < kSlow; ++i) {
    std::string error;
    slow.push_back(connectToService(&error));
    ASSERT_GE(slow.back().fd(), 0) << error;
    // Every byte leaves in its own segment.
    const int on = 1;
    ::setsockopt(slow.back().fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    slowRequests.push_back(requestTagged("slow" + std::to_string(i)));
  }

  // Round robin, one byte per send, until each slow header lacks only its
  // last byte; after each round a normal client asks on a new connection.
  int rounds = 0;
  int normalAnswered = 0;
  milliseconds slowestNormal{0};
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < kSlow; ++i) {
      const std::size_t end = slowRequests[i].size() - 1;
      for (std::size_t b = 0; b < kBytesPerRound && slowSent[i] < end; ++b, ++slowSent[i]) {
        ASSERT_TRUE(
            sendAll(slow[i].fd(), std::string_view(slowRequests[i]).substr(slowSent[i], 1)));
      }
      more = more || slowSent[i] < end;
    }
    ++rounds;
    const std::string tag = "normal" + std::to_string(rounds);
    const auto start = Clock::now();
    std::string error;
    const Connection normal = connectToService(&error);
    ASSERT_GE(normal.fd(), 0) << error;
    ASSERT_TRUE(sendAll(normal.fd(), requestTagged(tag)));
    const Response r = readResponse(normal.fd(), false, 2s);
    slowestNormal =
        std::max(slowestNormal, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    EXPECT_TRUE(answers(r, tag)) << "round " << rounds << ": not answered within 2 s";
    if (answers(r, tag)) ++normalAnswered;
  }

  // No header is complete yet, so no slow client has a reply.
  int answeredEarly = 0;
  for (const Connection& c : slow) answeredEarly += hasReplyWaiting(c.fd()) ? 1 : 0;
  EXPECT_EQ(answeredEarly, 0);
  // The last byte completes each header, and each gets its own reply.
  for (const Connection& c : slow) ASSERT_TRUE(sendAll(c.fd(), "\n"));
  int slowAnswered = 0;
  for (int i = 0; i < kSlow; ++i) {
    const std::string tag = "slow" + std::to_string(i);
    if (answers(readResponse(slow[i].fd(), false, 5s), tag)) {
      ++slowAnswered;
    } else {
      ADD_FAILURE() << tag << " was not answered";
    }
  }
  EXPECT_EQ(slowAnswered, kSlow);

  // No idle connection was dropped: each is answered when it finally asks.
  for (int i = 0; i < kIdle; ++i) {
    ASSERT_TRUE(sendAll(idle[i].fd(), requestTagged("idle" + std::to_string(i))));
  }
  int idleAnswered = 0;
  for (int i = 0; i < kIdle; ++i) {
    if (answers(readResponse(idle[i].fd(), false, 5s), "idle" + std::to_string(i))) {
      ++idleAnswered;
    }
  }
  EXPECT_EQ(idleAnswered, kIdle);

  idle.clear();
  slow.clear();
  expectOrderlyStop();
  const std::string log = service_.log();
  const std::map<std::string, int> handled = handledAddresses(log);
  EXPECT_EQ(handled.size(), static_cast<std::size_t>(kIdle + kSlow + rounds));
  for (const auto& [tag, times] : handled) EXPECT_EQ(times, 1) << tag;
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});

  report({{"connections_held", kIdle + kSlow},
          {"slow_rounds", rounds},
          {"normal_requests_sent", rounds},
          {"normal_requests_answered", normalAnswered},
          {"slowest_normal_reply_ms", slowestNormal.count()},
          {"slow_requests_answered", slowAnswered},
          {"idle_requests_answered", idleAnswered},
          {"lines_written", static_cast<long long>(handled.size())}});
}

struct SmugglingProbe {
  const char* name;
  std::string bytes;  // a refused request; a second request follows it on the wire
};

TEST_F(FaultTest, RefusesSmugglingProbesAndNeverAnswersWhatFollows) {
  ASSERT_TRUE(launchAndWait());
  const std::vector<SmugglingProbe> probes = {
      {"length then chunked",
       "POST / HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"chunked then length",
       "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n"},
      {"two differing lengths",
       "POST / HTTP/1.1\r\nHost: p\r\nContent-Length: 0\r\nContent-Length: 44\r\n\r\n"},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"},
      {"chunk size with a hex prefix",
       "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n0x0\r\n\r\n"},
      {"bare CR ending a field", "GET / HTTP/1.1\r\nHost: p\rX-Real-Ip: hidden\r\n\r\n"},
      {"LF-only line endings", "GET / HTTP/1.1\nHost: p\nX-Real-Ip: bare-lf\n\n"},
      {"space in a field name",
       "POST / HTTP/1.1\r\nHost: p\r\nTransfer Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"space before the colon",
       "POST / HTTP/1.1\r\nHost: p\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n"},
  };
  int refused = 0;
  for (std::size_t k = 0; k < probes.size(); ++k) {
    SCOPED_TRACE(probes[k].name);
    std::string error;
    const Connection c = connectToService(&error);
    ASSERT_GE(c.fd(), 0) << error;
    ASSERT_TRUE(sendAll(c.fd(), probes[k].bytes + requestTagged("smuggled" + std::to_string(k))));
    bool closed = false;
    const std::string got = readUntilClose(c.fd(), 5s, &closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    const Response r = parseResponse(got);
    ASSERT_TRUE(r.complete) << got;
    EXPECT_EQ(r.status, 400) << got;
    EXPECT_EQ(r.size, got.size()) << "more followed the refusal: " << got;
    if (closed && r.status == 400 && r.size == got.size()) ++refused;
  }
  EXPECT_TRUE(answers(exchange("127.0.0.1", 90, requestTagged("after")), "after"));
  expectOrderlyStop();

  // Neither a probe nor what followed it reached the handler.
  const std::string log = service_.log();
  EXPECT_EQ(handledAddresses(log), (std::map<std::string, int>{{"after", 1}})) << log;
  report({{"probes_sent", static_cast<long long>(probes.size())},
          {"probes_refused_and_closed", refused},
          {"smuggled_requests_answered", static_cast<long long>(occurrences(log, "smuggled"))}});
}

// One client of the load: requests tagged c<client>-r<n> on one connection,
// `window` at a time.
struct LoadClient {
  int window = 1;
  int sent = 0;
  int answered = 0;
  // Requests whose log lines must exist: for a client that waits for each
  // reply, a reply that arrived before the stop signal was sent proves the
  // previous request on the connection had been handled, and so logged,
  // before the signal.
  int provenLogged = 0;
  bool wrongReply = false;
};

std::string loadTag(int client, int request) {
  return "c" + std::to_string(client) + "-r" + std::to_string(request);
}

// What the load clients of one test share.
struct LoadShared {
  std::atomic<bool> signalled{false};  // set just before the stop signal is sent
  std::atomic<int> started{0};         // clients answered at least once
  std::atomic<long> answered{0};
  // Set once every client's thread exists: none sends before, so the
  // clients begin together and the thread starting them is not starved by
  // the ones already running (under a sanitizer, for minutes).
  std::atomic<bool> allStarted{false};
  // Clients with more than one request in flight send their first batch
  // once this many clients were answered, so they cannot pile up millions
  // of requests before the last client is answered.
  int pipelineAfter = 0;
};

// Sends up to `batches` batches of `me.window` requests, each batch after the
// replies to the previous one, until the connection ends.
void runLoadClient(int index, int batches, LoadClient& me, LoadShared& shared) {
  waitUntil([&] { return shared.allStarted.load(); }, 30s);
  std::string error;
  const Connection conn = connectToService(&error);
  if (conn.fd() < 0) return;
  ResponseReader reader(conn.fd());
  if (me.window > 1) {
    waitUntil([&] { return shared.started.load() >= shared.pipelineAfter; }, 10s);
  }
  const int limit = batches * me.window;
  for (int first = 0; first < limit; first += me.window) {
    const int end = std::min(limit, first + me.window);
    std::string batch;
    for (int r = first; r < end; ++r) batch += requestTagged(loadTag(index, r));
    if (!sendAll(conn.fd(), batch)) return;
    me.sent = end;
    for (int r = first; r < end; ++r) {
      const Response reply = reader.next();
      if (!reply.complete) return;  // the service has gone
      if (!answers(reply, loadTag(index, r))) {
        me.wrongReply = true;
        return;
      }
      if (me.answered++ == 0) ++shared.started;
      ++shared.answered;
      if (me.window == 1 && !shared.signalled.load()) me.provenLogged = r;
    }
  }
}

// One thread per client, each sending up to `batches` batches.
std::vector<std::thread> startLoad(std::vector<LoadClient>& clients, int batches,
                                   LoadShared& shared) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back(runLoadClient, static_cast<int>(i), batches, std::ref(clients[i]),
                         std::ref(shared));
  }
  shared.allStarted = true;
  return threads;
}

// The stop under load: clients that wait for each reply prove which lines
// must be in the log, and clients that keep many requests in flight keep
// every event loop writing lines as the stop comes, so that a line able to
// slip in after "Server stopped" mostly does. The service is launched and
// stopped several times in the same directory to make a miss unlikely (as
// many times as fit in a time budget, for the slower sanitizer builds); each
// run's part of the log is checked on its own.
TEST_F(FaultTest, StopsInOrderUnderLoad) {
  constexpr int kRuns = 10;
  constexpr auto kBudget = 30s;
  constexpr int kWaiting = 200;
  constexpr int kPipelining = 60;
  constexpr int kClients = kWaiting + kPipelining;
  constexpr int kBatchesEach = 300;
  constexpr int kWindow = 128;
  constexpr long kAnsweredBeforeSignal = 4000;
  ASSERT_TRUE(allowDescriptors(kClients + 256));

  long sent = 0, answered = 0, proven = 0, atSignals = 0, written = 0;
  std::size_t logStart = 0;
  const auto start = Clock::now();
  int runs = 0;
  for (; runs < kRuns && !HasFailure() && (runs == 0 || Clock::now() - start < kBudget); ++runs) {
    const int run = runs;
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(launchAndWait());
    std::vector<LoadClient> clients(kClients);
    for (int i = kWaiting; i < kClients; ++i) clients[i].window = kWindow;
    LoadShared shared;
    shared.pipelineAfter = kWaiting;
    std::vector<std::thread> threads = startLoad(clients, kBatchesEach, shared);
    // SIGTERM in the middle: every client has been answered and is still sending.
    const bool loaded = waitUntil(
        [&] {
          return shared.started.load() == kClients &&
                 shared.answered.load() >= kAnsweredBeforeSignal;
        },
        10s);
    const long answeredAtSignal = shared.answered.load();
    shared.signalled = true;
    const Exit exit = service_.stop(SIGTERM);
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(loaded) << shared.started.load() << " clients started, " << answeredAtSignal
                        << " answered";
    ASSERT_TRUE(exit.ended) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(fileExists(pidFile()));

    const std::string whole = service_.log();
    const std::string log = whole.substr(logStart);
    logStart = whole.size();
    EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});
    EXPECT_EQ(lastLogMessage(log), "Server stopped") << "the log ends:\n" << lastLines(log, 5);
    EXPECT_EQ(occurrences(log, "Server stopped"), 1u);
    const std::map<std::string, int> handled = handledAddresses(log);
    std::vector<std::string> lost;
    for (int i = 0; i < kClients; ++i) {
      const LoadClient& c = clients[i];
      EXPECT_FALSE(c.wrongReply) << "client " << i;
      sent += c.sent;
      answered += c.answered;
      proven += c.provenLogged;
      for (int r = 0; r < c.provenLogged; ++r) {
        if (handled.count(loadTag(i, r)) == 0) lost.push_back(loadTag(i, r));
      }
    }
    EXPECT_EQ(lost, std::vector<std::string>{}) << "answered before the signal but not logged";
    // Each line names a request that was sent, once.
    for (const auto& [tag, times] : handled) {
      int client = -1, request = -1;
      EXPECT_EQ(std::sscanf(tag.c_str(), "c%d-r%d", &client, &request), 2) << tag;
      EXPECT_TRUE(client >= 0 && client < kClients && request < clients[client].sent) << tag;
      EXPECT_EQ(times, 1) << tag;
    }
    atSignals += answeredAtSignal;
    written += static_cast<long>(handled.size());
  }

  report({{"runs", runs},
          {"clients_each_run", kClients},
          {"requests_sent", sent},
          {"requests_answered", answered},
          {"answered_before_signals", atSignals},
          {"lines_written", written},
          {"lines_proven_present", proven}});
}

TEST_F(FaultTest, TakesOverTheStalePidFileAfterACrash) {
  ASSERT_TRUE(launchAndWait());
  const pid_t crashed = service_.pid();
  std::string error;
  const Connection attached = connectToService(&error);
  ASSERT_GE(attached.fd(), 0) << error;
  ASSERT_TRUE(sendAll(attached.fd(), requestTagged("before-crash")));
  EXPECT_TRUE(answers(readResponse(attached.fd()), "before-crash"));

  const Exit killed = service_.stop(SIGKILL);
  ASSERT_TRUE(killed.ended);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(readFile(pidFile()), std::to_string(crashed)) << "the crash should leave the file";

  ASSERT_TRUE(launchAndWait());
  EXPECT_NE(service_.pid(), crashed);
  EXPECT_EQ(readFile(pidFile()), std::to_string(service_.pid()));
  EXPECT_TRUE(answers(exchange("127.0.0.1", 90, requestTagged("after-crash")), "after-crash"));
  expectOrderlyStop();

  const std::string log = service_.log();
  EXPECT_EQ(occurrences(log, " Server started\n"), 2u) << log;
  EXPECT_EQ(handledAddresses(log),
            (std::map<std::string, int>{{"after-crash", 1}, {"before-crash", 1}}))
      << log;
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});
  report({{"crashes_injected", 1}, {"launches", 2}, {"requests_answered", 2}});
}

// A restart script waits for the PID file to vanish and launches again: by
// then the old instance must have let go of port 90, even with thousands of
// connections still open when the signal came.
TEST_F(FaultTest, PortNinetyIsFreeOnceThePidFileIsGone) {
  constexpr int kIdle = 3000;
  if (!allowDescriptors(kIdle + 256)) {
    GTEST_SKIP() << "the hard descriptor limit is below " << kIdle + 256;
  }
  ASSERT_TRUE(launchAndWait());
  std::vector<Connection> idle;
  for (int i = 0; i < kIdle; ++i) {
    std::string error;
    idle.push_back(connectToService(&error));
    ASSERT_GE(idle.back().fd(), 0) << error;
  }
  // Every connection has reached the service before the signal.
  EXPECT_TRUE(answers(exchange("127.0.0.1", 90, requestTagged("before-stop")), "before-stop"));
  ASSERT_TRUE(waitUntil([&] { return descriptorsOf(service_.pid()).sockets > kIdle; }, 10s));

  ASSERT_EQ(::kill(service_.pid(), SIGTERM), 0);
  // Polled without sleeping, as a restart script's loop would.
  const auto until = Clock::now() + 10s;
  while (fileExists(pidFile()) && Clock::now() < until) {
  }
  ASSERT_FALSE(fileExists(pidFile())) << "the PID file is still there 10 s after SIGTERM";
  // At that moment: no listener answers, and the port can be bound again as
  // a new instance binds it.
  std::string error;
  const Connection late = connectToService(&error);
  EXPECT_LT(late.fd(), 0) << "port 90 still accepts connections after the PID file is gone";
  const Connection rebound(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(rebound.fd(), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(rebound.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(90);
  any.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(rebound.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
      << "bind: " << std::strerror(errno);

  const Exit exit = service_.waitForEnd();
  ASSERT_TRUE(exit.ended);
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(lastLogMessage(service_.log()), "Server stopped");
  report({{"connections_held", kIdle}});
}

TEST_F(FaultTest, LogsEveryRequestOfManyClientsOnceAndWhole) {
  constexpr int kClients = 32;
  constexpr int kRequestsEach = 500;
  ASSERT_TRUE(launchAndWait());

  std::vector<LoadClient> clients(kClients);
  LoadShared shared;
  for (std::thread& t : startLoad(clients, kRequestsEach, shared)) t.join();
  constexpr std::size_t kTotal = kClients * kRequestsEach;
  EXPECT_EQ(shared.answered.load(), static_cast<long>(kTotal));
  for (const LoadClient& c : clients) EXPECT_FALSE(c.wrongReply);

  std::string log;
  waitUntil(
      [&] {
        log = service_.log();
        return occurrences(log, " Handled request from ") >= kTotal;
      },
      5s);
  EXPECT_EQ(occurrences(log, " Handled request from "), kTotal);
  const std::map<std::string, int> handled = handledAddresses(log);
  EXPECT_EQ(handled.size(), kTotal);
  std::vector<std::string> notOnce;
  for (int i = 0; i < kClients; ++i) {
    for (int r = 0; r < kRequestsEach; ++r) {
      const auto it = handled.find(loadTag(i, r));
      if (it == handled.end() || it->second != 1) notOnce.push_back(loadTag(i, r));
    }
  }
  EXPECT_EQ(notOnce, std::vector<std::string>{}) << "not logged exactly once";
  EXPECT_EQ(unknownLogLines(log), std::vector<std::string>{});
  expectOrderlyStop();

  report({{"clients", kClients},
          {"requests_sent", static_cast<long long>(kTotal)},
          {"requests_answered", shared.answered.load()},
          {"lines_written", static_cast<long long>(handled.size())}});
}

}  // namespace
}  // namespace peerlet::test
