#pragma once

#include "http/server.h"

namespace peerlet::web {

// Binds handler to "/" on the default multiplexer, prints
// "Starting server on :90" to standard output and serves HTTP on TCP port 90
// of every local address with `server`, which must have been made for the
// default multiplexer. Returns once server.stop() is called, with the port
// free again. A failure to listen or to serve ends the process with
// "Error starting server: <reason>", status 1.
void serveHTTP(http::Server& server);

// Ends the process as a failed start does: "Error starting server: <reason>",
// status 1.
[[noreturn]] void startFailed(const Error& err);

}  // namespace peerlet::web
