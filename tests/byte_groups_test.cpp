#include <gtest/gtest.h>

#include <array>
#include <string>

#include "http/byte_groups.h"

namespace peerlet::http {
namespace {

// The filters may report a byte that is not there, never miss one that is:
// each byte is placed at each position among neighbours that borrow and
// carry differently, and the filter must report it.
TEST(ByteGroups, NeverMissABytePlacedAnywhereInTheGroup) {
  constexpr std::array<unsigned char, 8> kNeighbours = {0x00, 0x01, 0x1F, 0x20,
                                                        0x61, 0x7F, 0x80, 0xFF};
  for (const unsigned limit : {1u, 0x20u, 0x80u}) {
    for (unsigned b = 0; b < 256; ++b) {
      for (std::size_t at = 0; at < kByteGroupSize; ++at) {
        for (const unsigned char neighbour : kNeighbours) {
          std::string bytes(kByteGroupSize, static_cast<char>(neighbour));
          bytes[at] = static_cast<char>(b);
          const std::uint64_t group = loadByteGroup(bytes.data());
          if (b < limit) {
            EXPECT_TRUE(mayHoldByteBelow(group, static_cast<unsigned char>(limit)))
                << "byte " << b << " below " << limit << " at " << at;
          }
          EXPECT_TRUE(mayHoldByte(group, static_cast<unsigned char>(b)))
              << "byte " << b << " at " << at << " among " << int{neighbour};
        }
      }
    }
  }
  // Plain text passes without a report, or the filters would save nothing.
  const std::string text = "Mozilla/";
  EXPECT_FALSE(mayHoldByteBelow(loadByteGroup(text.data()), 0x20));
  EXPECT_FALSE(mayHoldByte(loadByteGroup(text.data()), 0x7F));
}

}  // namespace
}  // namespace peerlet::http
