/*
 * One lock guards both the count of awaited loops and the first failure, and either reaching its
 * end state wakes all waiters.
 */
#include "server/start_gate.h"

#include <utility>

namespace peerlet::server {

bool StartGate::pass(Error setUp) {
  std::unique_lock<std::mutex> guard(lock_);
  if (setUp) failLocked(std::move(setUp));
  if (waiting_ > 0) --waiting_;
  if (waiting_ == 0) changed_.notify_all();
  // A failure ends the wait even if some loops never arrive, so the count need not reach zero.
  changed_.wait(guard, [this] { return waiting_ == 0 || failure_; });
  return !failure_;
}

void StartGate::fail(Error why) {
  std::lock_guard<std::mutex> guard(lock_);
  failLocked(std::move(why));
}

Error StartGate::failure() {
  std::lock_guard<std::mutex> guard(lock_);
  return failure_;
}

void StartGate::failLocked(Error why) {
  if (failure_) return;
  failure_ = std::move(why);
  changed_.notify_all();
}

}  // namespace peerlet::server
