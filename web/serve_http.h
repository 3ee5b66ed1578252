#pragma once

namespace peerlet::web {

// Binds handler to "/" on the default multiplexer, prints
// "Starting server on :90" to standard output and serves HTTP on TCP port 90
// of every local address. Never returns: serving ends only when it fails,
// and then the process ends with "Error starting server: <reason>", status 1.
[[noreturn]] void serveHTTP();

}  // namespace peerlet::web
