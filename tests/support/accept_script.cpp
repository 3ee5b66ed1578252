#include "accept_script.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "files.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

enum class Step {
  Real,          // every accept4 goes to the system
  Exhausted,     // every accept4 fails with EMFILE
  FailNext,      // the next accept4 fails and its loop stops at its clock
  AwaitOther,    // a loop stopped; the next accept4 is the other one's
  OtherStarted,  // the other loop's accept4 has begun
};

std::mutex lock;
std::condition_variable changed;
Step step = Step::Real;
std::function<bool()> recorded;
thread_local bool stopAtClock = false;
// Failed accepts whose loop has not recorded the failure yet.
int unrecorded = 0;
thread_local bool failureToRecord = false;

// Counts a failure until its loop has recorded it; call with `lock` held.
int failed(int err) {
  if (!failureToRecord) ++unrecorded;
  failureToRecord = true;
  errno = err;
  return -1;
}

int failAsExhausted() {
  return failed(EMFILE);
}

int realAccept(int fd, sockaddr* address, socklen_t* length, int flags) {
  const int taken = static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
  if (taken < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    return failed(errno);
  }
  return taken;
}

}  // namespace

AcceptScript::AcceptScript() = default;

AcceptScript::~AcceptScript() {
  std::lock_guard<std::mutex> held(lock);
  step = Step::Real;
  changed.notify_all();
}

void AcceptScript::setExhausted(bool exhausted) {
  std::lock_guard<std::mutex> held(lock);
  step = exhausted ? Step::Exhausted : Step::Real;
  changed.notify_all();
}

bool AcceptScript::whenQuiet(const std::function<void()>& action) {
  std::unique_lock<std::mutex> held(lock);
  if (!changed.wait_for(held, 10s, [] { return unrecorded == 0; })) return false;
  action();
  return true;
}

bool AcceptScript::overlapNextFailure(const std::function<bool()>& failureRecorded,
                                      const std::function<void()>& wakeAnotherLoop) {
  {
    std::lock_guard<std::mutex> held(lock);
    recorded = failureRecorded;
    step = Step::FailNext;
  }
  // The first connection makes a loop fail; the next ones wake another
  // while the first is stopped.
  const bool overlapped = waitUntil(
      [&] {
        wakeAnotherLoop();
        std::lock_guard<std::mutex> held(lock);
        return step == Step::OtherStarted || step == Step::Exhausted;
      },
      10s);
  std::unique_lock<std::mutex> held(lock);
  return overlapped && changed.wait_for(held, 10s, [] { return step == Step::Exhausted; });
}

}  // namespace peerlet::test

using peerlet::test::Step;

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using namespace peerlet::test;
  std::unique_lock<std::mutex> held(lock);
  switch (step) {
    case Step::Real:
      // Under the lock, so whenQuiet() knows no accept is under way.
      return realAccept(fd, address, length, flags);
    case Step::Exhausted:
      return failAsExhausted();
    case Step::FailNext:
      step = Step::AwaitOther;
      stopAtClock = true;
      return failAsExhausted();
    case Step::AwaitOther: {
      step = Step::OtherStarted;
      changed.notify_all();
      // The stopped loop now records its failure; this accept began before.
      held.unlock();
      waitUntil(recorded, 10s);
      held.lock();
      const int taken = realAccept(fd, address, length, flags);
      step = Step::Exhausted;
      changed.notify_all();
      return taken;
    }
    case Step::OtherStarted:
      break;
  }
  return failAsExhausted();
}

// A loop records a failed accept, then takes the listener out of its set.
extern "C" int epoll_ctl(int set, int op, int fd, epoll_event* event) {
  using namespace peerlet::test;
  const int result = static_cast<int>(::syscall(SYS_epoll_ctl, set, op, fd, event));
  if (op == EPOLL_CTL_DEL && failureToRecord) {
    const int err = errno;
    std::lock_guard<std::mutex> held(lock);
    failureToRecord = false;
    --unrecorded;
    changed.notify_all();
    errno = err;
  }
  return result;
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using namespace peerlet::test;
  if (stopAtClock) {
    stopAtClock = false;
    std::unique_lock<std::mutex> held(lock);
    changed.wait_for(held, 10s, [] { return step != Step::AwaitOther; });
  }
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
}
