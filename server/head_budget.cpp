#include "server/head_budget.h"

#include <algorithm>

namespace peerlet::server {

HeadLedger::HeadLedger(HeadBudget& budget, std::function<void()> wake)
    : budget_(budget), wake_(std::move(wake)) {
  std::lock_guard<std::mutex> guard(budget_.lock_);
  budget_.loops_.push_back(this);
}

HeadLedger::~HeadLedger() {
  budget_.held_.fetch_sub(heldHere_, std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(budget_.lock_);
  auto& loops = budget_.loops_;
  loops.erase(std::find(loops.begin(), loops.end(), this));
}

void HeadLedger::update(HeadAccount& head, std::size_t count) {
  const auto bytes = static_cast<uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
  if (bytes == head.bytes) return;
  if (bytes > head.bytes) {
    budget_.held_.fetch_add(bytes - head.bytes, std::memory_order_relaxed);
  } else {
    budget_.held_.fetch_sub(head.bytes - bytes, std::memory_order_relaxed);
  }
  heldHere_ = heldHere_ + bytes - head.bytes;
  const bool wasLargest = head.largeIndex >= 0 && head.bytes == largest_.load();
  head.bytes = bytes;
  if (bytes >= kLargeRequest) {
    if (head.largeIndex < 0) remember(head);
    if (bytes > largest_.load()) largest_.store(bytes);
  } else if (head.largeIndex >= 0) {
    forget(head);
  }
  if (wasLargest && bytes < largest_.load()) publishLargest();
}

void HeadLedger::remember(HeadAccount& head) {
  large_.push_back(&head);
  head.largeIndex = static_cast<int32_t>(large_.size() - 1);
}

void HeadLedger::forget(HeadAccount& head) {
  HeadAccount* const last = large_.back();
  large_[static_cast<std::size_t>(head.largeIndex)] = last;
  last->largeIndex = head.largeIndex;
  large_.pop_back();
  head.largeIndex = -1;
}

void HeadLedger::publishLargest() {
  std::size_t largest = 0;
  for (const HeadAccount* entry : large_) largest = std::max<std::size_t>(largest, entry->bytes);
  largest_.store(largest);
}

HeadAccount* HeadLedger::nextToRefuse() {
  asked_.store(false);
  if (budget_.held() <= budget_.limit()) return nullptr;
  HeadLedger* holder = this;
  std::size_t largest = largest_.load();
  {
    std::lock_guard<std::mutex> guard(budget_.lock_);
    for (HeadLedger* loop : budget_.loops_) {
      const std::size_t theirs = loop->largest_.load();
      if (theirs > largest) {
        holder = loop;
        largest = theirs;
      }
    }
  }
  if (holder != this) {
    if (!holder->asked_.exchange(true)) holder->wake_();
    return nullptr;
  }
  if (large_.empty()) return nullptr;  // only small requests anywhere: nothing worth refusing
  return *std::max_element(
      large_.begin(), large_.end(),
      [](const HeadAccount* a, const HeadAccount* b) { return a->bytes < b->bytes; });
}

}  // namespace peerlet::server
