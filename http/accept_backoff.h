#pragma once
// Shared pacing of accept retries after temporary failures (out of
// descriptors, out of memory). All threads that accept from one listening
// socket share it, so the log shows one sequence of delays: 5ms, doubling
// with each consecutive failure up to 1s, back to the start after a success.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace peerlet::http {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Records a temporary failure at `now`. Returns when the caller may try
  // again, and sets *delayToLog to the new delay when this failure starts a
  // new wait (zero when another thread's wait already covers it).
  Clock::time_point failed(Clock::time_point now, std::chrono::milliseconds* delayToLog);

  // Records a successful accept: the next failure starts again at 5ms.
  void succeeded() {
    if (failing_.load(std::memory_order_relaxed)) reset();
  }

  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};

 private:
  void reset();

  std::mutex lock_;
  std::atomic<bool> failing_{false};
  std::chrono::milliseconds delay_{0};
  Clock::time_point retryAt_{};
};

// "5ms", "640ms", "1s": a delay as the log shows it.
std::string formatDelay(std::chrono::milliseconds delay);

}  // namespace peerlet::http
