#include "server/send_slots.h"

#include <utility>

#include "common/kept_capacity.h"

namespace peerlet::server {

SendSlots::SendSlots(std::size_t keptSlots, std::size_t keptBytes)
    : keptSlots_(keptSlots), keptBytes_(keptBytes) {
  free_.reserve(keptSlots_);  // giving a slot back then never allocates
}

SendSlot* SendSlots::take() {
  if (free_.empty()) {
    slots_.push_back(std::make_unique<SendSlot>());
    slots_.back()->index = slots_.size() - 1;
    return slots_.back().get();
  }
  SendSlot* slot = free_.back();
  free_.pop_back();
  return slot;
}

void SendSlots::giveBack(SendSlot* slot) {
  if (free_.size() >= keptSlots_) {
    std::unique_ptr<SendSlot>& last = slots_.back();
    last->index = slot->index;
    std::swap(slots_[slot->index], last);
    slots_.pop_back();  // frees the slot
    return;
  }
  slot->channel = nullptr;
  clearKeeping(slot->bytes, keptBytes_);
  free_.push_back(slot);
}

}  // namespace peerlet::server
