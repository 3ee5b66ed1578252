#include "web/serve_http.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/service_notify.h"
#include "common/write_all.h"
#include "http/serve_mux.h"
#include "log/service_log.h"
#include "web/handler.h"

namespace peerlet::web {
namespace {

constexpr std::string_view kListenAddress = ":90";

// A failed announcement is nobody's to act on: the service serves anyway.
void announce() {
  const std::string line = "Starting server on " + std::string(kListenAddress) + "\n";
  ignore(writeAll(STDOUT_FILENO, line, "write standard output"));
}

}  // namespace

void bindHandler(http::ServeMux& mux) {
  mux.handle("/", handler);
}

void serveHTTP(server::Server& server) {
  announce();
  Error err = server.listen(kListenAddress);
  // Serving is tried only after listening succeeded, so err keeps the first failure; when both
  // succeed, serveHTTP simply returns.
  if (!err) err = server.serve();
  if (err) startFailed(err);
}

void startFailed(const Error& err) {
  const std::string line = "Error starting server: " + err.text;
  notifyStartFailed(line);
  log::fatal(line);
}

}  // namespace peerlet::web
