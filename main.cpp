// peerlet: tells every HTTP caller the address it is seen from.
//
// main runs the service's run sequence: the log file becomes the service
// log's output, the HTTP server starts beside the entry thread, and the entry
// thread waits for SIGINT or SIGTERM, then stops in order.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/retry.h"
#include "common/service_files.h"
#include "common/service_notify.h"
#include "common/start_thread.h"
#include "http/serve_mux.h"
#include "lifecycle/detach.h"
#include "log/service_log.h"
#include "server/server.h"
#include "web/serve_http.h"

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A service without a connection limit must not stop at the default soft
// descriptor limit: take everything the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Starts serveHTTP on its own thread. The thread, and every thread it
// starts, has the stop signals blocked, so they always reach the entry thread:
// by their default action before it subscribes, into its queue afterwards.
// A thread that cannot be started is a failed start.
std::thread startServer(peerlet::server::Server& server) {
  const sigset_t stop = stopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  auto serving = peerlet::startThread(peerlet::web::serveHTTP, std::ref(server));
  if (!serving.ok()) peerlet::web::startFailed(serving.error());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return std::move(serving).value();
}

// Ends a start that cannot go on with `line` in the log (standard error in
// the launcher) and, under a service manager, in its status too.
[[noreturn]] void endFailedStart(const std::string& line) {
  peerlet::notifyStartFailed(line);
  peerlet::log::fatal(line);
}

int runSequence(peerlet::lifecycle::PidFile& pidFile) {
  namespace log = peerlet::log;

  peerlet::Result<peerlet::OwnedFd> logFd =
      peerlet::openLogFile(peerlet::kLogFileName, peerlet::kRunSequenceLogFileMode);
  if (!logFd.ok()) endFailedStart("Error opening log file: " + logFd.error().text);
  log::setOutput(std::move(logFd).value());

  // The process's one multiplexer, complete before the server that reads it
  // from every loop thread exists.
  peerlet::http::ServeMux mux;
  peerlet::web::bindHandler(mux);
  peerlet::server::Server server(mux);
  // A service manager learns the service is up once it serves.
  server.onServing(peerlet::notifyReady);
  std::thread serving = startServer(server);

  // The stop-signal queue: blocked signals stay pending (one of each kind)
  // until sigwaitinfo takes one.
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::print("Server started");

  // A taken signal ends the wait, and so does a failure other than an
  // interruption, which could only repeat at once.
  peerlet::retryOnEintr([&] { return ::sigwaitinfo(&stop, nullptr); });
  peerlet::notifyStopping();

  // The loops end and close their listening sockets and every connection before
  // the PID file goes, so a restart that waits for it finds the port free.
  server.stop();
  serving.join();
  log::closeOutputAfter("Server stopped");  // the last line: nothing may follow it
  // Nobody could act on a failure here.
  peerlet::ignore(peerlet::lifecycle::releasePidFile(pidFile));
  return 0;
}

}  // namespace

int main() {
  namespace lifecycle = peerlet::lifecycle;
  auto detached = lifecycle::detachToBackground(lifecycle::defaultDetachSettings());
  if (!detached.ok()) endFailedStart("Unable to run: " + detached.error().text);
  if (detached->child) return 0;  // the launcher: the background instance carries on

  // A client or reader that goes away must cost only its own connection, and
  // a log file at its size limit only the lines that do not fit.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  raiseDescriptorLimit();
  return runSequence(detached->pidFile);
}
