#include "lifecycle/start_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "common/owned_fd.h"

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

}  // namespace peerlet::lifecycle
