#pragma once
// Errors are values: an operation that can fail returns an Error, or a
// Result<T> holding its value or its Error. An empty text means success.
// Both are [[nodiscard]]: a caller that drops one on purpose says so with
// ignore().

#include <string>

namespace peerlet {

struct [[nodiscard]] Error {
  std::string text;
  // The errno value of the failed system call; 0 when no call's error is
  // behind it (a refused input, a failed check).
  int code = 0;

  explicit operator bool() const { return !text.empty(); }
};

// "<what>: <strerror(errnum)>", the usual form of a failed system call, with
// errnum as the code.
Error systemError(std::string what, int errnum);

// Drops an error nobody could act on; the call site says why.
inline void ignore(const Error&) {}

}  // namespace peerlet
