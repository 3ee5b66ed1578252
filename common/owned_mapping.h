#pragma once
// Private anonymous memory, unmapped when its owner goes, so every early
// return gives back what was mapped so far.

#include <cstddef>
#include <utility>

#include "common/error.h"

namespace peerlet {

class OwnedMapping {
 public:
  OwnedMapping() = default;
  // munmap fails only for an address or length that was never mapped, which
  // this type never holds: nothing is left to do about it here.
  ~OwnedMapping() { ignore(unmap()); }
  OwnedMapping(OwnedMapping&& other) noexcept
      : memory_(std::exchange(other.memory_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OwnedMapping& operator=(OwnedMapping&& other) noexcept {
    if (this != &other) {
      ignore(unmap());  // as in the destructor
      memory_ = std::exchange(other.memory_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  OwnedMapping(const OwnedMapping&) = delete;
  OwnedMapping& operator=(const OwnedMapping&) = delete;

  // Maps `size` bytes, readable, writable and zeroed, in place of what it
  // held; nothing on failure.
  Error map(std::size_t size);
  // Gives the memory back, if it holds any.
  Error unmap();

  template <typename T>
  T* as() const {
    return static_cast<T*>(memory_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace peerlet
