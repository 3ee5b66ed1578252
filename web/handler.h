#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace peerlet::web {

// Answers every request with the caller's address (getClientIP) and a line
// feed, then logs "Handled request from <address>". Method, path, query and
// body play no part.
void handler(http::ResponseWriter& writer, const http::Request& request);

}  // namespace peerlet::web
