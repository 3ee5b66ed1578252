#pragma once
// A process-wide bound on the memory held by unfinished requests.
//
// Each connection may hold up to kHeaderLimit bytes of request head, and
// there is no limit on connections, so slow clients together could exhaust
// memory. HeadBudget counts the bytes held by unfinished requests (buffered
// input and the kept text of the message being read) across all event
// loops. While the count is above the budget, the connection holding the
// largest unfinished request is refused with 431 and closed, one after the
// other, until the count is within the budget again.
//
// Contract between loops:
// - Every event loop owns one HeadLedger and calls all of its members from its
//   own thread only.
// - A loop reports each connection's held bytes with update() whenever they
//   may have changed, and with 0 before the connection goes away.
// - Between events (never while a connection is half handled) the loop asks
//   nextToRefuse() until it returns nullptr, refusing each connection it is
//   given and updating that connection's bytes to 0 before asking again.
// - Each loop publishes the size of its largest held request. When the
//   largest in the process is on another loop, nextToRefuse() asks that loop
//   instead: it sets the loop's flag and calls its `wake` function, which
//   must make that loop run its nextToRefuse() round soon (the loop's own
//   wake-up descriptor, such as its inbox's eventfd). The asked loop checks
//   the budget again itself, so a request that has finished meanwhile is not
//   refused.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace peerlet::server {

class HeadLedger;

// What one connection holds, as its loop's HeadLedger records it. Every
// connection record carries one, so it is kept to 8 bytes: the connection it
// belongs to is known to the loop only while the request is large.
struct HeadAccount {
  uint32_t bytes = 0;       // a request head and its buffered input stay far below 4 GiB
  int32_t largeIndex = -1;  // position in its loop's list of large requests, or -1
};
static_assert(sizeof(HeadAccount) == 8, "the size the comment above states");

class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Bytes held by unfinished requests on every loop.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class HeadLedger;
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::mutex lock_;  // guards loops_
  std::vector<HeadLedger*> loops_;
};

// One event loop's account book against the budget: what each of its
// connections holds, and which of them hold large requests.
class HeadLedger {
 public:
  // Only requests of at least this size are candidates for refusal: normal
  // requests stay far below it, and tracking them would cost every request.
  static constexpr std::size_t kLargeRequest = 16 * 1024;

  // `wake` may be called from any thread.
  HeadLedger(HeadBudget& budget, std::function<void()> wake);
  ~HeadLedger();
  HeadLedger(const HeadLedger&) = delete;
  HeadLedger& operator=(const HeadLedger&) = delete;

  // Records that the connection whose account is `head` now holds `bytes`
  // (counted as at most 4 GiB - 1). Costs nothing when the figure did not
  // change.
  void update(HeadAccount& head, std::size_t bytes);

  // While the process holds more than its budget: the account of the
  // connection to refuse, when the largest request in the process is on
  // this loop. Otherwise nullptr (and the loop that holds it is asked).
  HeadAccount* nextToRefuse();

 private:
  void remember(HeadAccount& head);
  void forget(HeadAccount& head);
  void publishLargest();

  HeadBudget& budget_;
  std::function<void()> wake_;
  std::vector<HeadAccount*> large_;  // the accounts of at least kLargeRequest bytes
  std::size_t heldHere_ = 0;
  std::atomic<std::size_t> largest_{0};  // read by the other loops
  std::atomic<bool> asked_{false};
};

}  // namespace peerlet::server
