#pragma once
// The reply to a client whose request could not be served for lack of
// memory: fixed text, so sending it needs no allocation.

#include <string_view>

namespace peerlet::http {

inline constexpr std::string_view kOutOfMemoryReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";
static_assert(kOutOfMemoryReply.size() - (kOutOfMemoryReply.find("\r\n\r\n") + 4) == 24,
              "Content-Length must count the body");

}  // namespace peerlet::http
