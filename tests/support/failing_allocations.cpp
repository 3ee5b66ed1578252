/*
 * Replaces the global new and delete so that chosen allocations fail on demand. Each form of new
 * goes through one helper over malloc or aligned_alloc, which first asks a gate whether to refuse
 * the request; each delete ends in free. The gate reads process-wide atomics that the constructor
 * sets and the destructor disarms, so two living FailingAllocations would share one setting. A
 * thread-local flag spares the thread that made the object.
 */
#include "failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace peerlet::test {
namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> minimum{0};
std::atomic<long> left{0};
std::atomic<long> failures{0};
thread_local bool exempt = false;

bool shouldFail(std::size_t size) {
  if (!armed.load(std::memory_order_acquire) || exempt ||
      size < minimum.load(std::memory_order_relaxed)) {
    return false;
  }
  // Takes one failure from the budget by compare-exchange, so two threads racing for the last one
  // cannot both get it. With a count of 2, left goes 2, 1, 0 and the third request succeeds; a
  // negative count is written back unchanged and never runs out.
  long n = left.load(std::memory_order_relaxed);
  do {
    if (n == 0) return false;
  } while (!left.compare_exchange_weak(n, n < 0 ? n : n - 1, std::memory_order_relaxed));
  failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (shouldFail(size)) return nullptr;
  // malloc(0) may return null, which allocateOrThrow would take for a failure.
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // The size is rounded up to a multiple of the alignment: 100 bytes at alignment 64 become (100 +
  // 63) / 64 * 64 = 128.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t minimumSize, long count) {
  exempt = true;
  failures.store(0);
  minimum.store(minimumSize);
  left.store(count);
  // Stored last, with release: a thread whose acquire load sees true also sees the size and count
  // stored above.
  armed.store(true, std::memory_order_release);
}

// Clears the flag of the thread it runs on, so the object must go on the thread that made it.
FailingAllocations::~FailingAllocations() {
  armed.store(false, std::memory_order_release);
  exempt = false;
}

long FailingAllocations::failed() const {
  return failures.load();
}

}  // namespace peerlet::test

// The replacements: every form of new and delete, so each pair meets the
// same allocator (a sanitizer checks that they match).
using peerlet::test::allocate;
using peerlet::test::allocateOrThrow;
constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t size) {
  return allocateOrThrow(size, kPlain);
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size, kPlain);
}
// The nothrow forms hand the null to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
