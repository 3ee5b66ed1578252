#pragma once
// Which address a caller is told: what a forwarding proxy reports, or else
// the connection's own peer.

#include <string_view>

#include "http/request.h"

namespace peerlet::web {

// The address the caller is told: the first comma-separated piece of the first
// X-Forwarded-For value, trimmed of Unicode white space (even when that leaves
// it empty); else the first X-Real-Ip value unchanged; else the peer address.
// Header text is passed on as sent, never checked to look like an address.
// The result views the request's own storage; no allocation.
std::string_view getClientIP(const http::Request& request);

}  // namespace peerlet::web
