#pragma once
// The system calls the service log makes on its output, seen from the test:
// a test binary that links this replaces write, fstat, lseek, fallocate and
// ftruncate with versions that, while a LogCalls lives, call a hook before
// each call on one descriptor. The hook can act between two of the log's
// calls (rotate the file) and can make the call itself fail or, for a write,
// pass on only its first bytes, as a disk that fills up meanwhile does.
// Every other call, and every call while no LogCalls lives, goes straight
// to the system.

#include <cstddef>
#include <functional>
#include <string>

namespace peerlet::test {

struct LogCall {
  const char* name;   // "write", "fstat", "lseek", "fallocate" or "ftruncate"
  std::size_t index;  // 0 for the first call since the LogCalls began
  std::size_t bytes;  // a write's length, a fallocate's; else 0
  // Set by the hook: the call fails with this errno without being made.
  int failWith = 0;
  // Set by the hook for a write: only this many of its bytes are written.
  std::size_t writeAtMost = static_cast<std::size_t>(-1);
};

class LogCalls {
 public:
  using Hook = std::function<void(LogCall&)>;
  // Watches the calls made on `fd`; the hook runs on the calling thread,
  // before the call, and may itself use any other descriptor.
  LogCalls(int fd, Hook hook);
  ~LogCalls();
  LogCalls(const LogCalls&) = delete;
  LogCalls& operator=(const LogCalls&) = delete;

  // How many calls were seen so far.
  std::size_t count() const;
};

// The descriptor of this process that is open on `path`, or -1.
int descriptorOpenOn(const std::string& path);

}  // namespace peerlet::test
