#pragma once
// A growable byte buffer that costs its own 24 bytes while empty and owns no
// memory then, so idle connections carry no buffers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace peerlet::http {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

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
    if (start_ >= end_) release();
  }

  void release() {
    std::free(data_);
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
      char* grown = static_cast<char*>(std::malloc(cap));
      if (grown == nullptr) throw std::bad_alloc();
      if (used) std::memcpy(grown, data_ + start_, used);
      std::free(data_);
      data_ = grown;
      cap_ = static_cast<uint32_t>(cap);
    }
    start_ = 0;
    end_ = static_cast<uint32_t>(used);
  }

  char* data_ = nullptr;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t cap_ = 0;
};
static_assert(sizeof(ByteBuffer) == 24, "the size the comment above states");

}  // namespace peerlet::http
