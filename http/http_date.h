#pragma once

#include <string_view>

namespace peerlet::http {

// The IMF-fixdate form of `seconds` since the epoch, in GMT
// ("Sun, 06 Nov 1994 08:49:37 GMT", 29 bytes). Formatted once per second per
// thread; the view stays valid until the calling thread's next call.
std::string_view httpDate(long seconds);

}  // namespace peerlet::http
