#include "server/heap_policy.h"

#include <malloc.h>

namespace peerlet::server {

void keepLargeBuffersOutOfTheHeap() {
  // glibc refuses only thresholds above its largest (32 MiB on 64-bit).
  static_assert(kOwnMappingThreshold <= 32u << 20);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingThreshold));
}

}  // namespace peerlet::server
