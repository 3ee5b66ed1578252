#pragma once
// Fixed limits of the network runtime.

#include <chrono>
#include <cstddef>

namespace peerlet::server {

// Bytes read per receive call into a loop's shared buffer.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// After an error reply the server half-closes and discards at most this much
// further input, so the client reads the reply instead of a reset.
inline constexpr std::size_t kLingerDiscardLimit = 1u << 20;

// How soon a step that found no memory for itself (putting the listener
// back in its set, arming a poll) is tried again.
inline constexpr std::chrono::milliseconds kRetryDelay{5};

}  // namespace peerlet::server
