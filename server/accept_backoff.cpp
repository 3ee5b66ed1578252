#include "server/accept_backoff.h"

#include <algorithm>

#include "log/service_log.h"

namespace peerlet::server {

AcceptBackoff::Clock::time_point AcceptBackoff::failed(Clock::time_point now,
                                                       std::string_view error) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted even when the wait is shared: a success that began before this
  // failure says nothing about descriptors being free now.
  failures_.fetch_add(1, std::memory_order_seq_cst);
  lastFailure_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (now < retryAt_) return retryAt_;
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  retryAt_ = now + delay_;
  failing_.store(true, std::memory_order_relaxed);
  log::printNow({"http: Accept error: ", error, "; retrying in ", formatDelay(delay_)});
  return retryAt_;
}

void AcceptBackoff::reset(Ticket ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  // Compared under the lock, so no failure can be counted between this check and the clearing
  // below.
  if (failures_.load(std::memory_order_relaxed) != ticket) return;
  delay_ = std::chrono::milliseconds(0);
  retryAt_ = Clock::time_point{};
  failing_.store(false, std::memory_order_relaxed);
}

std::string formatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  // Only whole seconds get the short form: 1000 gives "1s", 1500 gives "1500ms".
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace peerlet::server
