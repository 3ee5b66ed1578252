// End-to-end: the built binary detaches into the background, guarded by its
// PID file. Each case runs in its own network namespace (a free port 90 of its
// own) and a fresh launch directory, and inspects the background instance
// through /proc. The test process is a child subreaper, so the background
// instance becomes its child once the launcher exits.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/other_users.h"
#include "support/proc.h"
#include "support/process.h"

extern char** environ;

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr const char* kMarker = "PEERLET_BACKGROUND_INSTANCE";

// --- reading a process through /proc ---------------------------------------

std::string procPath(pid_t pid, const std::string& entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return out;
}

std::vector<std::string> splitAtNul(const std::string& bytes) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    items.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

// A value from /proc/PID/status ("Umask:\t0027" gives "0027").
bool closeOnExec(pid_t pid, int fd) {
  std::istringstream lines(readFile(procPath(pid, "fdinfo/" + std::to_string(fd))));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("flags:", 0) == 0) {
      return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  return false;
}

bool alive(pid_t pid) {
  const char state = readStat(pid).state;
  return state != '?' && state != 'Z';
}

// --- files -------------------------------------------------------------------

// Whether another open file description holds the flock on `path`.
bool lockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool wouldBlock = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return wouldBlock;
}

mode_t fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Something holding TCP port 90 on every address, v4 and v6.
int occupyPort90() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(90);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- the fixture -------------------------------------------------------------

class DetachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = enterPrivateNetwork(); !reason.empty()) GTEST_SKIP() << reason;
    becomeSubreaper();
    ::umask(022);
    ASSERT_FALSE(dir_.path().empty());
    // Descriptors without close-on-exec, as a careless caller might pass
    // them on: every launcher inherits them, no background instance may. One
    // is the first number above those handed over, one far beyond.
    leaked_ = realPath(dir_.path()) + "/leaked";
    const int opened = ::open(leaked_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(opened, 0);
    // Out of the way of the numbers it is copied to.
    const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 100);
    ::close(opened);
    ASSERT_GE(fd, 0);
    for (int leaked : kLeakedFds) {
      ASSERT_EQ(::fcntl(leaked, F_GETFD), -1) << "descriptor " << leaked << " is already in use";
      ASSERT_EQ(::dup2(fd, leaked), leaked);
    }
    ::close(fd);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      if (waitForExit(pid, 0ms).ended) continue;
      ::kill(pid, SIGKILL);
      waitForExit(pid, kDeadline);
    }
    for (int leaked : kLeakedFds) ::close(leaked);
  }

  std::string pidFile() const { return dir_.file("peerlet.pid"); }
  std::string logFile() const { return dir_.file("peerlet.log"); }

  SpawnOptions launchOptions(const std::vector<std::string>& extraArgs = {},
                             const std::vector<std::string>& extraEnv = {},
                             bool closedStandardFds = false) const {
    SpawnOptions options;
    if (closedStandardFds) {
      // So the launcher's own files land on descriptors 0 to 2.
      options.argv = {"/bin/sh", "-c", R"(exec "$0" "$@" <&- >&- 2>&-)"};
    }
    options.argv.push_back(PEERLET_BINARY);
    options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
    options.cwd = dir_.path();
    options.extraEnv = extraEnv;
    return options;
  }

  Finished launch(const std::vector<std::string>& extraArgs = {},
                  const std::vector<std::string>& extraEnv = {}, bool closedStandardFds = false) {
    return runProcess(launchOptions(extraArgs, extraEnv, closedStandardFds), kDeadline);
  }

  // The background instance's ID once it has replaced `previous` (the PID
  // file's content before the launch) with it; -1 if it never does.
  pid_t recordedPid(const std::string& previous) {
    const pid_t pid = waitForChildInPidFile(pidFile(), previous, kDeadline);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // Launches and waits until the service serves; returns its process ID.
  pid_t startService(const std::vector<std::string>& extraArgs = {},
                     const std::vector<std::string>& extraEnv = {},
                     bool closedStandardFds = false) {
    const std::string previous = readFile(pidFile());
    const Finished launcher = launch(extraArgs, extraEnv, closedStandardFds);
    EXPECT_TRUE(launcher.exited);
    EXPECT_EQ(launcher.status, 0) << launcher.err;
    EXPECT_EQ(launcher.err, "");
    const pid_t pid = recordedPid(previous);
    EXPECT_GT(pid, 0) << "no PID recorded; log:\n" << readFile(logFile());
    if (pid <= 0) return -1;
    EXPECT_TRUE(waitForListener("127.0.0.1", 90, kDeadline)) << readFile(logFile());
    EXPECT_TRUE(
        waitUntil([&] { return readFile(logFile()).find("Server started\n") != std::string::npos; },
                  kDeadline));
    return pid;
  }

  static constexpr int kLeakedFds[] = {5, 42};
  TempDir dir_;
  std::string leaked_;
  std::vector<pid_t> started_;
};

// --- the detached process ----------------------------------------------------

struct LaunchCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool closedStandardFds = false;
};

void PrintTo(const LaunchCase& c, std::ostream* out) {
  *out << c.name;
}

class DetachedStateTest : public DetachTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(DetachedStateTest, RunsAloneInItsOwnSessionInTheLaunchDirectory) {
  const LaunchCase& c = GetParam();
  const pid_t pid = startService(c.args, c.env, c.closedStandardFds);
  ASSERT_GT(pid, 0);
  const std::string dir = realPath(dir_.path());

  EXPECT_EQ(readFile(procPath(pid, "cmdline")), std::string("[peerlet]\0", 10));
  const ProcStat st = readStat(pid);
  EXPECT_EQ(st.session, pid) << "not a session leader";
  EXPECT_EQ(st.pgrp, pid);
  EXPECT_EQ(st.ttyNr, 0) << "has a controlling terminal";
  EXPECT_EQ(readLink(procPath(pid, "cwd")), dir);
  EXPECT_EQ(statusField(pid, "Umask"), "0027");

  // Descriptors 0 to 4 as handed over, each close-on-exec. The others belong
  // to the run sequence: none may be one the launcher held, such as the
  // settings pipe or a descriptor the launcher itself inherited.
  const std::string expected[] = {"/dev/null", dir + "/peerlet.log", dir + "/peerlet.log",
                                  "/dev/null", dir + "/peerlet.pid"};
  for (int fd = 0; fd < 5; ++fd) {
    EXPECT_EQ(readLink(procPath(pid, "fd/" + std::to_string(fd))), expected[fd]) << "fd " << fd;
    EXPECT_TRUE(closeOnExec(pid, fd)) << "fd " << fd;
  }
  for (const auto& [fd, target] : openDescriptors(pid)) {
    if (fd < 5) continue;
    EXPECT_NE(target, leaked_) << "fd " << fd << " leaked from the launcher";
    EXPECT_NE(target, "/dev/null") << "fd " << fd;
    EXPECT_NE(target, dir + "/peerlet.pid") << "fd " << fd;
    EXPECT_NE(target.rfind("pipe:", 0), 0u) << "fd " << fd << " is a pipe";
  }

  // The launcher's environment (without any marker it had) plus the marker.
  // The shell that closes the standard descriptors adds variables of its own.
  if (!c.closedStandardFds) {
    std::vector<std::string> wantEnv;
    for (char** e = environ; *e != nullptr; ++e) wantEnv.emplace_back(*e);
    wantEnv.insert(wantEnv.end(), c.env.begin(), c.env.end());
    std::erase_if(wantEnv,
                  [](const std::string& e) { return e.rfind(kMarker + std::string("="), 0) == 0; });
    wantEnv.push_back(std::string(kMarker) + "=1");
    std::vector<std::string> gotEnv = splitAtNul(readFile(procPath(pid, "environ")));
    std::sort(wantEnv.begin(), wantEnv.end());
    std::sort(gotEnv.begin(), gotEnv.end());
    EXPECT_EQ(gotEnv, wantEnv);
  }

  EXPECT_EQ(readFile(pidFile()), std::to_string(pid));
  EXPECT_TRUE(lockedElsewhere(pidFile()));
  EXPECT_EQ(fileMode(pidFile()), 0644u);
  EXPECT_EQ(fileMode(logFile()), 0640u);
  EXPECT_NE(readFile(logFile()).find("Starting server on :90\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Detach, DetachedStateTest,
    ::testing::Values(LaunchCase{"Plain", {}, {}},
                      LaunchCase{"ExtraArguments", {"a", "b", "c"}, {}},
                      // A marker with any value but "1" makes a launcher,
                      // and the background instance sees only "1".
                      LaunchCase{"MarkerNotOne", {}, {std::string(kMarker) + "=0"}},
                      LaunchCase{"ClosedStandardDescriptors", {}, {}, true}),
    [](const ::testing::TestParamInfo<LaunchCase>& param) { return param.param.name; });

// --- stopping ----------------------------------------------------------------

class DetachStopSignalTest : public DetachTest, public ::testing::WithParamInterface<int> {};

TEST_P(DetachStopSignalTest, StopsInOrderAndRemovesThePidFile) {
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  const Exit exit = waitForExit(pid, kDeadline);
  ASSERT_TRUE(exit.ended);
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.status, 0);
  EXPECT_TRUE(std::regex_match(lastLine(readFile(logFile())),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server stopped)")))
      << readFile(logFile());
  EXPECT_FALSE(fileExists(pidFile()));
}

INSTANTIATE_TEST_SUITE_P(Detach, DetachStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// --- one service per directory -----------------------------------------------

TEST_F(DetachTest, SecondLaunchIsRefusedAndTouchesNothing) {
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  const std::string pidBefore = readFile(pidFile());
  const std::string logBefore = readFile(logFile());

  const Finished second = launch();
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(std::regex_match(
      second.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                             R"(Unable to run: daemon: Resource temporarily unavailable\n)")))
      << second.err;
  EXPECT_EQ(readFile(pidFile()), pidBefore);
  EXPECT_EQ(readFile(logFile()), logBefore);
  EXPECT_TRUE(lockedElsewhere(pidFile()));
  EXPECT_TRUE(alive(pid));
}

TEST_F(DetachTest, StalePidFileWithALongerNumberIsOverwrittenExactly) {
  ASSERT_TRUE(writeWholeFile(pidFile(), "99999999999"));
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(readFile(pidFile()), std::to_string(pid));
}

// A listener failure happens after the launcher has reported success: it
// shows only in the log, and the PID file stays, unlocked, for the next launch.
TEST_F(DetachTest, PortInUseFailsOnlyInTheBackgroundAndRelaunchWorks) {
  const int blocker = occupyPort90();
  ASSERT_GE(blocker, 0) << std::strerror(errno);

  const Finished launcher = launch();
  EXPECT_EQ(launcher.status, 0) << launcher.err;
  EXPECT_EQ(launcher.err, "");
  const pid_t failed = recordedPid("");
  ASSERT_GT(failed, 0);
  const Exit exit = waitForExit(failed, kDeadline);
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(readFile(logFile()).find("Error starting server: "), std::string::npos)
      << readFile(logFile());
  EXPECT_EQ(readFile(pidFile()), std::to_string(failed));
  EXPECT_FALSE(lockedElsewhere(pidFile()));

  ::close(blocker);
  const pid_t relaunched = startService();
  ASSERT_GT(relaunched, 0);
  EXPECT_NE(relaunched, failed);
  EXPECT_EQ(readFile(pidFile()), std::to_string(relaunched));
  EXPECT_TRUE(lockedElsewhere(pidFile()));
}

// --- failed launches ---------------------------------------------------------

TEST_F(DetachTest, UncreatablePidFileIsReportedByItsAbsolutePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to launch as another user";
  const std::string setpriv = findProgram("setpriv");
  ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is missing";
  const ReachableCopy binary(PEERLET_BINARY, realPath(dir_.path()));
  ASSERT_EQ(binary.error(), "");
  // Root bypasses permission checks, so launch as nobody in a directory
  // nobody may enter but not write.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  SpawnOptions options = launchOptions();
  options.argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", binary.path()};
  const Finished launcher = runProcess(options, kDeadline);
  EXPECT_EQ(launcher.status, 1);
  const std::string want =
      "Unable to run: open " + realPath(dir_.path()) + "/peerlet.pid: Permission denied\n";
  EXPECT_TRUE(launcher.err.size() > want.size() &&
              launcher.err.compare(launcher.err.size() - want.size(), want.size(), want) == 0)
      << launcher.err;
  EXPECT_EQ(std::count(launcher.err.begin(), launcher.err.end(), '\n'), 1);
  EXPECT_FALSE(fileExists(pidFile()));
  EXPECT_FALSE(fileExists(logFile()));
}

// Started by hand with the marker, the program takes the background role and
// expects the settings on standard input; without them it stops with a reason.
TEST_F(DetachTest, MarkerWithoutAHandOverFailsWithAReason) {
  const struct {
    std::string input;
    std::string reason;
  } cases[] = {
      {"", "read settings: input ended after 0 bytes, before the settings were complete"},
      {"hello\n", "read settings: malformed input at byte 0"},
      // Complete settings, but descriptor 4 is not the PID file.
      {"peerlet-handover 1\npid-file 14:/d/peerlet.pid\numask 3:027\nend\n",
       "PID file descriptor 4: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SpawnOptions options = launchOptions({}, {std::string(kMarker) + "=1"});
    options.stdinFromNull = c.input.empty();
    std::string error;
    Spawned child = spawnProcess(options, &error);
    ASSERT_GT(child.pid, 0) << error;
    if (!c.input.empty()) {
      EXPECT_TRUE(::write(child.stdinFd, c.input.data(), c.input.size()) ==
                  static_cast<ssize_t>(c.input.size()));
    }
    const Finished finished = waitProcess(child, kDeadline);
    EXPECT_EQ(finished.status, 1) << c.reason;
    EXPECT_TRUE(std::regex_match(
        finished.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Unable to run: (.*)\n)")))
        << finished.err;
    EXPECT_NE(finished.err.find("Unable to run: " + c.reason + "\n"), std::string::npos)
        << finished.err;
  }
  EXPECT_FALSE(fileExists(pidFile()));
  EXPECT_FALSE(fileExists(logFile()));
}

}  // namespace
}  // namespace peerlet::test
