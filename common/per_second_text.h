#pragma once
// A text that changes only once a second, such as a timestamp, made again only
// when the second changes. Keep one per thread (thread_local): it has no lock.

#include <cstddef>
#include <string_view>

namespace peerlet {

template <std::size_t Length>
class PerSecondText {
 public:
  // The text for `seconds` since the epoch. `format(seconds, buffer)` writes
  // exactly Length bytes into `buffer` (which has room for a terminating NUL
  // after them) and runs only when `seconds` differs from the last call's.
  // The view stays valid until the next call.
  template <typename Format>
  std::string_view get(long seconds, Format&& format) {
    if (!filled_ || seconds != second_) {
      format(seconds, text_);
      second_ = seconds;
      filled_ = true;
    }
    return std::string_view(text_, Length);
  }

 private:
  bool filled_ = false;
  long second_ = 0;
  char text_[Length + 1] = {};
};

}  // namespace peerlet
