#pragma once
// Allocations that fail on demand, for an in-process server: a test binary
// that uses this replaces the global operator new and delete with ones that
// throw std::bad_alloc while a FailingAllocations is alive. Only the test
// binaries carry this; the service itself allocates as usual.

#include <cstddef>

namespace peerlet::test {

class FailingAllocations {
 public:
  // From now on, allocations of at least `minimumSize` bytes made by any
  // thread other than the caller's (the server's loops) fail, at most
  // `count` of them (-1: all).
  explicit FailingAllocations(std::size_t minimumSize = 0, long count = -1);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations failed so far.
  long failed() const;
};

}  // namespace peerlet::test
