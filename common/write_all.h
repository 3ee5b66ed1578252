#pragma once

#include <string_view>

#include "common/error.h"

namespace peerlet {

// Writes every byte of `bytes` to the blocking descriptor `fd`, going on after
// short writes and EINTR. On failure the error reads "<what>: <reason>" with
// the write's errno as its code; how much got out before it is unknown.
Error writeAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace peerlet
