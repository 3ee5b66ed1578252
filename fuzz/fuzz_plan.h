#pragma once
// How one fuzz input becomes a client's byte stream and the pieces in which it
// arrives. The first bytes are control bytes, the rest is the stream:
//
//   byte 0       bits 0-3: number of fuzzer-chosen pieces (0-15)
//                bits 4-5: which peer address the connection has
//                bits 6-7: both set: amplify, repeat a slice of the stream
//   if amplify   5 bytes: slice start (u16 LE), slice length (u16 LE), scale;
//                the slice is repeated until about scale * scale * 18 more
//                bytes follow it (up to about 1.1 MiB), so a short input can
//                reach the header limit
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

// Fills `plan` from one input; passing the same plan again reuses its storage.
void decodePlan(const std::uint8_t* data, std::size_t size, FuzzPlan& plan);

}  // namespace peerlet::fuzz
