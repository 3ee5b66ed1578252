#pragma once
// How the allocator treats the large buffers of huge requests.

#include <cstddef>

namespace peerlet::server {

// The allocator's mapping threshold. A block at least this large that a heap
// cannot serve from its free space gets a mapping of its own, returned to the
// system when freed; ordinary requests and replies stay far below it.
inline constexpr std::size_t kOwnMappingThreshold = 32 * 1024;

// Fixes the allocator's mapping threshold at kOwnMappingThreshold. By
// default it starts at 128 KiB and rises to the size of each mapped block
// freed, so after a crowd of huge requests later large blocks would be
// carved from the long-lived heaps and stay resident once freed. Input
// buffers past 4 KiB map themselves (ByteBuffer); this covers the other
// large blocks, such as the kept text of a huge request. Call before the
// threads that serve start.
void keepLargeBuffersOutOfTheHeap();

}  // namespace peerlet::server
