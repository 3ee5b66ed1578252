#pragma once
// The service log's lock. Its critical section is the write(2) of one line or
// of one batch (a loop turn's lines, at most about 64 KiB), rarely more than
// one call, a few microseconds; and the threads that contend for it run one
// per CPU, so waiting briefly on the CPU is much cheaper than sleeping in the
// kernel and being woken again. Only a holder that takes unusually long
// (preempted, a slow disk) sends the others to sleep.

#include <atomic>

namespace peerlet::log {

// Tells the CPU that this is a spin-wait loop (on x86 and arm64 a hint that
// saves power and lets a sibling hardware thread run); elsewhere nothing.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

class LineLock {
 public:
  void lock() {
    for (int spins = 0; spins < kSpins; ++spins) {
      if (!state_.exchange(1, std::memory_order_acquire)) return;
      while (state_.load(std::memory_order_relaxed) != 0 && ++spins < kSpins) {
        cpuRelax();
      }
    }
    // Contended for long: sleep until the holder lets go. Sequentially
    // consistent order between announcing a waiter here and releasing in
    // unlock() means the releaser either sees the waiter or the waiter sees
    // the lock free; no wake-up is lost.
    waiters_.fetch_add(1);
    while (state_.exchange(1)) state_.wait(1);
    waiters_.fetch_sub(1);
  }

  // Takes the lock only if it is free now.
  bool try_lock() {
    return state_.load(std::memory_order_relaxed) == 0 &&
           !state_.exchange(1, std::memory_order_acquire);
  }

  void unlock() {
    state_.store(0);
    if (waiters_.load() > 0) state_.notify_one();
  }

 private:
  static constexpr int kSpins = 1000;
  std::atomic<int> state_{0};
  std::atomic<int> waiters_{0};
};

}  // namespace peerlet::log
