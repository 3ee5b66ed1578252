#include "web/client_ip.h"

namespace peerlet::web {
namespace {

// Length of the UTF-8 encoded white-space character (Unicode White_Space
// property) that starts at `pos`, or 0 when none starts there. Bytes that are
// not valid UTF-8 are never white space.
std::size_t whiteSpaceAt(std::string_view s, std::size_t pos) {
  const std::size_t left = s.size() - pos;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (left >= 1) {
    const unsigned char b = byte(0);
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  }
  if (left >= 2 && byte(0) == 0xC2) {
    if (byte(1) == 0x85 || byte(1) == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (left >= 3) {
    const unsigned char b0 = byte(0), b1 = byte(1), b2 = byte(2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
      if (b2 >= 0x80 && b2 <= 0x8A) return 3;                // U+2000..U+200A
      if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0. The encodings
// above all begin with a lead byte, so matching one at the very end is the
// same as decoding the last character.
std::size_t whiteSpaceAtEnd(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (whiteSpaceAt(s, s.size() - n) == n) return n;
  }
  return 0;
}

std::string_view trimWhiteSpace(std::string_view s) {
  while (const std::size_t n = whiteSpaceAt(s, 0)) s.remove_prefix(n);
  while (const std::size_t n = whiteSpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string_view getClientIP(const http::Request& request) {
  const std::string_view forwarded = request.headers.get("X-Forwarded-For");
  if (!forwarded.empty()) {
    // The first entry is the client as the first proxy saw it; an empty
    // entry is still the answer, the other sources are not consulted.
    return trimWhiteSpace(forwarded.substr(0, forwarded.find(',')));
  }
  const std::string_view realIP = request.headers.get("X-Real-Ip");
  if (!realIP.empty()) return realIP;
  return request.remoteAddr;
}

}  // namespace peerlet::web
