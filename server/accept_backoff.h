#pragma once
// Shared pacing of accept retries after temporary failures (out of
// descriptors, out of memory). All threads that accept from one listening
// socket share it, so the log shows one sequence of delays: 5ms, doubling
// with each consecutive failure up to 1s, back to the start after a success.
//
// Use, from any number of threads:
//
//   const AcceptBackoff::Ticket ticket = backoff.beginAttempt();
//   ... accept4(...) ...
//   on success:             backoff.succeeded(ticket);
//   on a temporary failure: retryAt = backoff.failed(now, errorText);
//
// The ticket must be taken before the accept starts. A success resets the
// sequence only when no failure was recorded since its ticket was taken:
// another thread's accept that succeeded just before a failure, but reports
// it just after, must not restart the delays while descriptors are still
// exhausted. An older ticket is always safe (at worst it resets nothing), so
// a multishot accept may take one ticket when it is armed and use it for
// every completion of that arming.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

namespace peerlet::server {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // The count of failures recorded when an attempt began.
  using Ticket = std::uint64_t;

  Ticket beginAttempt() const { return failures_.load(std::memory_order_seq_cst); }

  // A failure was recorded and no success has ended the sequence since.
  bool failing() const { return failing_.load(std::memory_order_relaxed); }
  // Failing, or a failure was recorded less than kCalmAfter before `now`:
  // descriptors may still be nearly exhausted, so accepts should go one at
  // a time (see AcceptGate::acceptInto).
  bool nearFailure(Clock::time_point now) const {
    return failing() ||
           now.time_since_epoch().count() - lastFailure_.load(std::memory_order_relaxed) <
               std::chrono::duration_cast<Clock::duration>(kCalmAfter).count();
  }

  // Records a temporary failure at `now` and returns when the caller may try
  // again. A failure that starts a new wait logs "http: Accept error:
  // <error>; retrying in <delay>" at once while still holding the lock, so
  // the log shows the delays in the order they were chosen; one that falls
  // inside another thread's wait only shares it.
  Clock::time_point failed(Clock::time_point now, std::string_view error);

  // Records a successful accept that began with `ticket`: unless a failure
  // was recorded since, the next failure starts again at 5ms.
  void succeeded(Ticket ticket) {
    if (failing_.load(std::memory_order_relaxed)) reset(ticket);
  }

  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};
  static constexpr std::chrono::milliseconds kCalmAfter{2 * kMaxDelay};

 private:
  void reset(Ticket ticket);

  std::mutex lock_;
  std::atomic<bool> failing_{false};
  // Only written under lock_; read without it when an attempt begins.
  std::atomic<Ticket> failures_{0};
  // When the last failure was recorded, as a count of Clock's ticks (the
  // clock's start when none was, far enough in the past).
  std::atomic<Clock::rep> lastFailure_{std::numeric_limits<Clock::rep>::min() / 2};
  std::chrono::milliseconds delay_{0};
  Clock::time_point retryAt_{};
};

// "5ms", "640ms", "1s": a delay as the log shows it.
std::string formatDelay(std::chrono::milliseconds delay);

}  // namespace peerlet::server
