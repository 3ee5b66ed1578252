/*
 * Works out a byte ceiling by taking the minimum over independent sources. A source that is
 * missing, unreadable or unlimited yields UINT64_MAX, which can't lower a minimum, so no error
 * needs reporting. The cgroup part turns each line of the process's membership text into a
 * directory walk, and hybrid systems with both v1 and v2 lines have both counted.
 */
#include "server/usable_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace peerlet::server {
namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// A limit file holds a number of bytes, or "max" (v2) when there is none.
std::uint64_t readLimit(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return kNoLimit;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text such as "max", a number too large for 64 bits and trailing characters as in "12x" all
  // count as no limit.
  if (ec != std::errc() || end != text.data() + text.size()) return kNoLimit;
  return value;
}

// The lowest limit in `file` of the group at `path` and of its ancestors.
std::uint64_t lowestOnPath(const std::string& mount, std::string path, const char* file) {
  std::uint64_t lowest = kNoLimit;
  for (;;) {
    lowest = std::min(lowest, readLimit(mount + path + (path.ends_with('/') ? "" : "/") + file));
    if (path.empty() || path == "/") return lowest;
    const std::size_t slash = path.rfind('/');
    // Cuts the last component: "/a/b" becomes "/a", then "", which reads the file at the mount
    // itself and ends the loop.
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kNoLimit;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t dataLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t cgroupMemoryLimit(std::string_view selfCgroup, const std::string& root) {
  // Lines are "ID:CONTROLLERS:PATH": "0::PATH" for v2, "N:memory:PATH" (the
  // memory controller, perhaps beside others) for v1.
  std::uint64_t lowest = kNoLimit;
  std::istringstream lines{std::string(selfCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    // The npos check matters: npos + 1 wraps to 0, so the search would restart at the line's
    // beginning. Later colons stay in the path.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      lowest = std::min(lowest, lowestOnPath(root, path, "memory.max"));
      continue;
    }
    std::istringstream names(controllers);
    // Whole names are compared, so "cpu,memory" matches through its second entry.
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "memory") {
        lowest = std::min(lowest, lowestOnPath(root + "/memory", path, "memory.limit_in_bytes"));
      }
    }
  }
  return lowest;
}

std::uint64_t usableMemory() {
  std::ifstream file("/proc/self/cgroup");
  std::stringstream text;
  text << file.rdbuf();
  return std::min({physicalMemory(), dataLimit(), cgroupMemoryLimit(text.str(), "/sys/fs/cgroup")});
}

}  // namespace peerlet::server
