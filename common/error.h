#pragma once
// Errors are values: an operation that can fail returns an Error beside its
// result. An empty text means success.

#include <string>

namespace peerlet {

struct Error {
  std::string text;

  explicit operator bool() const { return !text.empty(); }
};

// "<what>: <strerror(errnum)>", the usual form of a failed system call.
Error systemError(std::string what, int errnum);

}  // namespace peerlet
