/*
 * Maps and unmaps anonymous memory, with a null pointer marking the empty state.
 */
#include "common/owned_mapping.h"

#include <sys/mman.h>

#include <cerrno>

namespace peerlet {

Error OwnedMapping::map(std::size_t size) {
  if (Error err = unmap()) return err;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (memory == MAP_FAILED) return systemError("mmap", errno);
  memory_ = memory;
  size_ = size;
  return {};
}

Error OwnedMapping::unmap() {
  if (memory_ == nullptr) return {};
  // On failure both fields keep their values, and map() returns before overwriting them.
  if (::munmap(memory_, size_) != 0) return systemError("munmap", errno);
  memory_ = nullptr;
  size_ = 0;
  return {};
}

}  // namespace peerlet
