#pragma once
// How much memory this process may use, from the limits the system sets.

#include <cstdint>
#include <string>
#include <string_view>

namespace peerlet::server {

// The lowest of physical memory, the memory limit of the process's cgroup
// (cgroup v2 memory.max of its group and of every group above it, or v1
// memory.limit_in_bytes) and the soft RLIMIT_DATA. Limits that cannot be
// read count as absent.
std::uint64_t usableMemory();

// The cgroup part: `selfCgroup` is the text of /proc/self/cgroup and `root`
// where the cgroup file systems are mounted (/sys/fs/cgroup). UINT64_MAX
// when no limit applies.
std::uint64_t cgroupMemoryLimit(std::string_view selfCgroup, const std::string& root);

}  // namespace peerlet::server
