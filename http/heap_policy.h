#pragma once
// How the allocator treats the large buffers of huge requests.

#include <cstddef>

namespace peerlet::http {

// Allocations of at least this size get mappings of their own.
inline constexpr std::size_t kOwnMappingThreshold = 32 * 1024;

// Fixes the allocator's mapping threshold at kOwnMappingThreshold. By
// default it starts at 128 KiB and rises to the size of each large block
// freed, so after a crowd of huge requests their buffers would come from
// the long-lived heaps and stay resident once freed; with a fixed threshold
// each is unmapped, its memory returned to the system, as soon as it is
// freed. 32 KiB keeps even the steps a huge request's input buffer grows
// through out of the heaps, while ordinary requests and replies stay far
// below it. Call before the threads that serve start.
void keepLargeBuffersOutOfTheHeap();

}  // namespace peerlet::http
