/*
 * Paces accept retries: failed() opens a wait or joins the one running, and a success after
 * failures ends the sequence through reset(), both under one lock.
 */
#include "http/accept_backoff.h"

#include <algorithm>

#include "log/service_log.h"

namespace peerlet::http {

AcceptBackoff::Clock::time_point AcceptBackoff::failed(Clock::time_point now,
                                                       std::string_view error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (now < retryAt_) return retryAt_;
  // After 640ms doubling would give 1280ms, so the cap makes it 1s.
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  retryAt_ = now + delay_;
  failing_.store(true, std::memory_order_relaxed);
  log::printNow({"http: Accept error: ", error, "; retrying in ", formatDelay(delay_)});
  return retryAt_;
}

void AcceptBackoff::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  delay_ = std::chrono::milliseconds(0);
  // Left in place, the old deadline would swallow a failure that follows soon after the success.
  retryAt_ = Clock::time_point{};
  failing_.store(false, std::memory_order_relaxed);
}

std::string formatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace peerlet::http
