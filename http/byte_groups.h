#pragma once
// Scanning bytes eight at a time. The tests here are filters: they never miss
// a byte they look for, but may report one that is not there, so a caller
// looks at a reported group byte by byte. They work on either byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace peerlet::http {

inline constexpr std::size_t kByteGroupSize = 8;

// The eight bytes at `bytes` as one word, in memory order.
inline std::uint64_t loadByteGroup(const char* bytes) {
  std::uint64_t group;
  std::memcpy(&group, bytes, sizeof group);
  return group;
}

// The group may hold a byte below `limit` (at most 0x80).
constexpr bool mayHoldByteBelow(std::uint64_t group, unsigned char limit) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  return ((group - kEachByte * limit) & ~group & kEachByte * 0x80) != 0;
}

// The group may hold the byte `b`.
constexpr bool mayHoldByte(std::uint64_t group, unsigned char b) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  return mayHoldByteBelow(group ^ (kEachByte * b), 1);
}

// Whether any byte of `bytes` satisfies `isWanted`, looked for eight bytes at
// a time: only a group for which the filter `groupMayHold` says yes is looked
// at byte by byte, so the filter must say yes for every group holding one.
template <class GroupFilter, class BytePredicate>
bool anyByte(std::string_view bytes, GroupFilter groupMayHold, BytePredicate isWanted) {
  const auto anyIn = [&](std::string_view part) {
    for (const char c : part) {
      if (isWanted(static_cast<unsigned char>(c))) return true;
    }
    return false;
  };
  std::size_t at = 0;
  for (; at + kByteGroupSize <= bytes.size(); at += kByteGroupSize) {
    if (groupMayHold(loadByteGroup(bytes.data() + at)) && anyIn(bytes.substr(at, kByteGroupSize))) {
      return true;
    }
  }
  return anyIn(bytes.substr(at));
}

}  // namespace peerlet::http
