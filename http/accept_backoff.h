#pragma once
// Shared pacing of accept retries after temporary failures (out of
// descriptors, out of memory). All threads that accept from one listening
// socket share it, so the log shows one sequence of delays: 5ms, doubling
// with each consecutive failure up to 1s, back to the start after a success.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace peerlet::http {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Records a temporary failure at `now` and returns when the caller may try
  // again. A failure that starts a new wait logs "http: Accept error:
  // <error>; retrying in <delay>" while still holding the lock, so the log
  // shows the delays in the order they were chosen; one that falls inside
  // another thread's wait only shares it.
  Clock::time_point failed(Clock::time_point now, std::string_view error);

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
