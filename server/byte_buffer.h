#pragma once
// A growable byte buffer that costs its own 24 bytes while empty and owns no
// memory then, so idle connections carry no buffers.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "server/heap_policy.h"

namespace peerlet::server {

class ByteBuffer {
 public:
  // The largest capacity taken from the heap; a buffer that must grow past
  // it gets a mapping of its own, of at least kOwnMappingThreshold bytes.
  static constexpr std::size_t kLargestHeapBuffer = 4096;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { clearAndFree(); }

  const char* data() const { return data_ + start_; }
  char* data() { return data_ + start_; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  std::string_view view() const { return {data(), size()}; }

  void append(std::string_view bytes) {
    makeRoom(bytes.size());
    std::memcpy(data_ + end_, bytes.data(), bytes.size());
    end_ += static_cast<uint32_t>(bytes.size());
  }

  // Drops `n` bytes from the front; frees the memory once empty.
  void consume(std::size_t n) {
    start_ += static_cast<uint32_t>(n);
    if (start_ >= end_) clearAndFree();
  }

  // Empties the buffer and frees its memory.
  void clearAndFree() {
    freeStorage(data_, cap_);
    data_ = nullptr;
    start_ = end_ = cap_ = 0;
  }

 private:
  // Room for at least `n` more bytes at the end.
  void makeRoom(std::size_t n) {
    if (cap_ - end_ >= n) return;
    const std::size_t used = size();
    if (start_ > 0 && cap_ - used >= n) {
      std::memmove(data_, data_ + start_, used);
    } else {
      std::size_t cap = cap_ ? cap_ : 256;
      while (cap - used < n) cap *= 2;
      if (cap > kLargestHeapBuffer && cap < kOwnMappingThreshold) cap = kOwnMappingThreshold;
      char* grown = allocateStorage(cap);
      if (used) std::memcpy(grown, data_ + start_, used);
      freeStorage(data_, cap_);
      data_ = grown;
      cap_ = static_cast<uint32_t>(cap);
    }
    start_ = 0;
    end_ = static_cast<uint32_t>(used);
  }

  // Past a few KiB a buffer belongs to a large request or burst: it is a
  // mapping of its own, returned to the system when freed. Heap memory
  // would stay resident after a crowd of them left: the allocator serves
  // even large blocks from a thread's heap while they fit, and gives a
  // heap's free tail back only once it passes its trim threshold. Only the
  // pages written become resident either way.
  static char* allocateStorage(std::size_t cap) {
    if (cap <= kLargestHeapBuffer) {
      void* memory = std::malloc(cap);
      if (memory == nullptr) throw std::bad_alloc();
      return static_cast<char*>(memory);
    }
    void* memory = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(memory);
  }
  static void freeStorage(char* data, std::size_t cap) {
    if (cap <= kLargestHeapBuffer) {
      std::free(data);
    } else {
      // Fails only for a mapping this buffer does not own: a broken count.
      if (::munmap(data, cap) != 0) std::abort();
    }
  }

  char* data_ = nullptr;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t cap_ = 0;
};
static_assert(sizeof(ByteBuffer) == 24, "the size the comment above states");

}  // namespace peerlet::server
