#pragma once
// Fixed limits of the HTTP protocol.

#include <cstddef>

namespace peerlet::http {

// Largest request header block (request line and fields) accepted: 1 MiB plus
// the 4096 bytes of slack the server reads beyond it before refusing with 431.
inline constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;

// Replies whose body is at most this long carry Content-Length; longer ones
// are chunked for HTTP/1.1 clients and close-delimited for HTTP/1.0.
inline constexpr std::size_t kMaxContentLengthBody = 2048;

// A connection stops reading while more than this much of its replies is
// unsent, so a client that pipelines without reading cannot grow our memory.
inline constexpr std::size_t kOutputHighWater = 64 * 1024;

}  // namespace peerlet::http
