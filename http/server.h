#pragma once
// The HTTP/1.x server: one listening socket served by a fixed set of event
// loop threads, one per CPU the process may run on.

#include <string_view>

#include "common/error.h"
#include "http/accept_backoff.h"
#include "http/listener.h"
#include "http/serve_mux.h"

namespace peerlet::http {

struct ServerOptions {
  unsigned threads = 0;  // 0: one per CPU in the process's affinity mask
};

class Server {
 public:
  explicit Server(const ServeMux& mux, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (see openListener for the address forms).
  Error listen(std::string_view address);
  const Listener& listener() const { return listener_; }

  // Serves on the calling thread and the others it starts, until accepting
  // fails for good (the error) or stop() is called (empty result).
  Error serve();

  // Makes serve() return; callable from any thread. The service itself never
  // stops its server: tests do, to end cleanly.
  void stop();

 private:
  const ServeMux& mux_;
  ServerOptions options_;
  Listener listener_;
  AcceptBackoff backoff_;
  int stopFd_ = -1;
};

// The number of CPUs this process may run on (at least 1).
unsigned usableCPUs();

}  // namespace peerlet::http
