#pragma once
// How one fuzz input becomes a client's byte stream and the pieces in which it
// arrives. The first bytes are control bytes, the rest is the stream:
//
//   byte 0       bits 0-3: number of fuzzer-chosen pieces (0-15)
//                bits 4-5: which peer address the connection has
//                bit 6:    amplify: repeat a slice of the stream (below)
//   if amplify   5 bytes: slice start (u16 LE), slice length (u16 LE), scale;
//                the slice is repeated until about (scale + 1) * 10 KiB more
//                bytes follow it, so a short input can reach the header limit
//   per piece    u16 LE: the piece's length (cut to what is left, and to one
//                receive buffer)
//   the rest     the stream; what the pieces leave over arrives in
//                receive-buffer sized pieces, as a socket would deliver it

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peerlet::fuzz {

struct FuzzPlan {
  unsigned peer = 0;                // index into the fuzzer's peer table
  std::string stream;               // every byte the client sends, in order
  std::vector<std::size_t> pieces;  // lengths; they add up to stream.size()
};

FuzzPlan decodePlan(const std::uint8_t* data, std::size_t size);

}  // namespace peerlet::fuzz
