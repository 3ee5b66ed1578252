#pragma once

#include "http/serve_mux.h"
#include "server/server.h"

namespace peerlet::web {

// Binds handler to "/" on `mux`: every path reaches it. Done before a
// server is made for the mux, so the routes are fixed before any thread
// reads them.
void bindHandler(http::ServeMux& mux);

// Prints "Starting server on :90" to standard output and serves HTTP on TCP
// port 90 of every local address with `server`, made for a multiplexer
// bindHandler has bound. Returns once server.stop() is called, with the
// port free again. A failure to listen or to serve ends the process with
// "Error starting server: <reason>", status 1.
void serveHTTP(server::Server& server);

// Ends the process as a failed start does: "Error starting server: <reason>",
// status 1.
[[noreturn]] void startFailed(const Error& err);

}  // namespace peerlet::web
