#pragma once
// The HTTP/1.x server: a fixed set of event loop threads, one per CPU the
// process may run on, each with a listening socket of its own on the one
// address.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/wake_up.h"
#include "http/serve_mux.h"
#include "server/accept_backoff.h"
#include "server/listener.h"

namespace peerlet::server {

using http::ServeMux;

struct ServerOptions {
  unsigned threads = 0;  // 0: one per CPU in the process's affinity mask
  // What unfinished requests may hold in all (see HeadBudget); 0: a quarter
  // of usableMemory(), read as serving begins.
  std::size_t headBudget = 0;
};

class Server {
 public:
  explicit Server(const ServeMux& mux, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets, one per loop (see openListener for the
  // address forms).
  Error listen(std::string_view address);
  const Listener& listener() const { return listener_; }

  // Serves on the calling thread and the others it starts, until accepting
  // fails for good (the error) or stop() is called (empty result). A loop
  // that cannot be set up, or a thread that cannot be started, is an error
  // before anything is served: no loop accepts until every loop is ready.
  // When it returns, every thread it started has ended and the listening
  // socket and every connection are closed: the port is free.
  Error serve();

  // `serving` is called once by serve(), on one of its threads, when every
  // loop is set up and before any serves. Set before serve() is called.
  void onServing(std::function<void()> serving) { serving_ = std::move(serving); }

  // Makes serve() return, or return at once if it has not started yet.
  // Callable from any thread, any number of times.
  void stop();

 private:
  Error runLoops();
  unsigned loopCount() const;

  const ServeMux& mux_;
  ServerOptions options_;
  Listener listener_;
  AcceptBackoff backoff_;
  std::mutex acceptTurn_;  // taken for accepts while accepting fails: one at a time
  // Readable once stop() was called, for good: no loop drains it.
  WakeUp stop_;
  Error stopFailure_;  // why stop_ could not be made, reported by serve()
  std::function<void()> serving_;
};

// The number of CPUs this process may run on (at least 1).
unsigned usableCPUs();

}  // namespace peerlet::server
