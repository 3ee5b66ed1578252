#pragma once
// System calls that a signal handler can interrupt.

#include <cerrno>
#include <type_traits>

namespace peerlet {

// Calls `call` again for as long as it fails with EINTR, and returns its first
// other result: the system call's own result, with errno set on failure.
// For calls that report failure as -1 (or any negative value) and errno.
template <typename Call>
std::invoke_result_t<Call&> retryOnEintr(Call&& call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace peerlet
