#pragma once
// Strings reused from one message to the next.

#include <cstddef>
#include <string>

namespace peerlet {

// Empties `s` for reuse, keeping its capacity up to `kept` bytes; a larger
// one is freed, so one huge message does not pin its size for the rest.
inline void clearKeeping(std::string& s, std::size_t kept) {
  s.clear();
  if (s.capacity() > kept) std::string().swap(s);
}

}  // namespace peerlet
