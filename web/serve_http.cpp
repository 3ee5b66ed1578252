#include "web/serve_http.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "http/serve_mux.h"
#include "log/service_log.h"
#include "web/handler.h"

namespace peerlet::web {
namespace {

constexpr std::string_view kListenAddress = ":90";

void announce() {
  static constexpr std::string_view kLine = "Starting server on :90\n";
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, kLine.data(), kLine.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void serveHTTP(http::Server& server) {
  http::defaultServeMux().handle("/", handler);
  announce();
  Error err = server.listen(kListenAddress);
  if (!err) err = server.serve();
  if (err) log::fatal({"Error starting server: ", err.text});
}

}  // namespace peerlet::web
