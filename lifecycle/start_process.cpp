#include "lifecycle/start_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "common/owned_fd.h"
#include "common/retry.h"
#include "common/write_all.h"

namespace peerlet::lifecycle {
namespace {

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsError_ = ::posix_spawn_file_actions_init(&actions_);
    attrError_ = ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    if (actionsError_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrError_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int initError() const { return actionsError_ != 0 ? actionsError_ : attrError_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int actionsError_;
  int attrError_;
};

std::vector<char*> nullTerminated(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

int describeChild(SpawnSetup& setup, const StartRequest& request,
                  const std::array<int, kInheritedFdCount>& sources) {
  // A new session makes the child leader of its own session and process
  // group, detached from any terminal. Signal state inherited from whoever
  // started the launcher (an ignored SIGTERM, a blocked SIGINT) is reset.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setflags(
          setup.attr(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) {
    return rc;
  }
  if (int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(setup.attr(), &none)) return rc;

  // Every source is above the target range (see startInNewSession), so each
  // dup2 makes a fresh descriptor without close-on-exec while the sources,
  // all close-on-exec, vanish at exec. closefrom also ends anything this
  // process inherited without close-on-exec.
  for (int target = 0; target < kInheritedFdCount; ++target) {
    if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), sources[target], target)) {
      return rc;
    }
  }
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), kInheritedFdCount)) {
    return rc;
  }
  return ::posix_spawn_file_actions_addchdir_np(setup.actions(), request.workingDirectory.c_str());
}

}  // namespace

Result<pid_t> startInNewSession(const StartRequest& request) {
  // A source descriptor that already has its target's number would keep its
  // close-on-exec flag through dup2 and vanish at exec, and one in the target
  // range could be overwritten before it is copied. So every source below the
  // range is first copied above it.
  std::array<int, kInheritedFdCount> sources = request.descriptors;
  std::vector<OwnedFd> raised;
  for (int& fd : sources) {
    if (fd >= kInheritedFdCount) continue;
    OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, kInheritedFdCount));
    if (!copy) return systemError("duplicate descriptor " + std::to_string(fd), errno);
    fd = copy.get();
    raised.push_back(std::move(copy));
  }

  SpawnSetup setup;
  int rc = setup.initError();
  if (rc == 0) rc = describeChild(setup, request, sources);
  if (rc != 0) return systemError("prepare start of " + request.executable, rc);
  std::vector<char*> argv = nullTerminated(request.arguments);
  std::vector<char*> envp = nullTerminated(request.environment);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.executable.c_str(), setup.actions(), setup.attr(), argv.data(),
                     envp.data());
  if (rc != 0) return systemError("start " + request.executable, rc);
  return pid;
}

namespace {

// What the intermediate process reports on its pipe: "P<pid>" for a start,
// "E<errno> <text>" for a failure.
std::string startReport(const Result<pid_t>& started) {
  if (started.ok()) return "P" + std::to_string(started.value());
  return "E" + std::to_string(started.error().code) + " " + started.error().text;
}

Result<pid_t> readStartReport(std::string_view report) {
  if (report.size() > 1 && report[0] == 'P') {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(report.data() + 1, report.data() + report.size(), pid);
    if (ec == std::errc() && end == report.data() + report.size() && pid > 0) return pid;
  } else if (report.size() > 1 && report[0] == 'E') {
    const std::size_t space = report.find(' ');
    int code = 0;
    std::from_chars(report.data() + 1, report.data() + std::min(space, report.size()), code);
    if (space != std::string_view::npos) return Error{std::string(report.substr(space + 1)), code};
  }
  return Error{"start: the intermediate process reported nothing usable"};
}

}  // namespace

Result<pid_t> startOrphanInNewSession(const StartRequest& request) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return systemError("pipe", errno);
  OwnedFd readEnd(ends[0]);
  OwnedFd writeEnd(ends[1]);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return systemError("fork", errno);
  if (intermediate == 0) {
    // Reports and ends at once, without running anything of the launcher's
    // (no destructors, no exit handlers); the report is lost only with the
    // pipe, which the launcher then reads as empty.
    ignore(writeAll(writeEnd.get(), startReport(startInNewSession(request)), "report the start"));
    ::_exit(0);
  }
  writeEnd.reset();

  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(readEnd.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(intermediate, &status, 0); }) < 0) {
    return systemError("wait for the intermediate process", errno);
  }
  return readStartReport(report);
}

}  // namespace peerlet::lifecycle
