#pragma once
// The send slots of one io_uring loop: a send in flight keeps its bytes in a
// slot of its own, apart from the client's queue, so they stay put until the
// send completes. Every slot made is either taken by a send or free; free
// ones are kept for reuse up to a bound, and one given back past it is freed
// at once, so the slots a burst of sends needed go once it is over.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/backend.h"

namespace peerlet::server {

struct SendSlot {
  Channel* channel = nullptr;
  std::string bytes;
  std::size_t offset = 0;  // of bytes, sent so far
  std::size_t index = 0;   // in the list of every slot made
};

class SendSlots {
 public:
  // Keeps up to `keptSlots` free slots, each with up to `keptBytes` of
  // capacity.
  SendSlots(std::size_t keptSlots, std::size_t keptBytes);
  SendSlots(const SendSlots&) = delete;
  SendSlots& operator=(const SendSlots&) = delete;

  // A free slot, or a new one: no channel, no bytes; the caller sets the offset.
  SendSlot* take();
  // Makes a taken slot free, or frees it when enough are free already.
  // Never allocates.
  void giveBack(SendSlot* slot);

  std::size_t made() const { return slots_.size(); }
  std::size_t free() const { return free_.size(); }

 private:
  std::size_t keptSlots_;
  std::size_t keptBytes_;
  std::vector<std::unique_ptr<SendSlot>> slots_;  // every slot made, free or taken
  std::vector<SendSlot*> free_;
};

}  // namespace peerlet::server
