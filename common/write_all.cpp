#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/retry.h"

namespace peerlet {

Error writeAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return systemError(std::string(what), errno);
    // A write that takes nothing would be retried forever.
    if (n == 0) return Error{std::string(what) + ": no byte was written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace peerlet
