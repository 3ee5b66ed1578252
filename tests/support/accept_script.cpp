#include "accept_script.h"

#include <dlfcn.h>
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

int failAsExhausted() {
  errno = EMFILE;
  return -1;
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
  {
    std::unique_lock<std::mutex> held(lock);
    switch (step) {
      case Step::Real:
        break;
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
        const int taken = static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
        held.lock();
        step = Step::Exhausted;
        changed.notify_all();
        return taken;
      }
      case Step::OtherStarted:
        return failAsExhausted();
    }
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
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
