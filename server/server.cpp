#include "server/server.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/start_thread.h"
#include "server/epoll_backend.h"
#include "server/event_loop.h"
#include "server/head_budget.h"
#include "server/heap_policy.h"
#include "server/start_gate.h"
#include "server/uring_backend.h"
#include "server/usable_memory.h"

namespace peerlet::server {

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Server::Server(const ServeMux& mux, ServerOptions options)
    : mux_(mux), options_(options), stopFailure_(stop_.open()) {}

Error Server::listen(std::string_view address) {
  return openListener(address, loopCount(), &listener_);
}

unsigned Server::loopCount() const {
  return options_.threads ? options_.threads : usableCPUs();
}

Error Server::serve() {
  keepLargeBuffersOutOfTheHeap();
  Error err = runLoops();
  listener_.close();
  return err;
}

Error Server::runLoops() {
  if (stopFailure_) return stopFailure_;
  const unsigned threads = static_cast<unsigned>(listener_.fds.size());
  if (threads == 0) return Error{"serve: not listening"};

  // io_uring where the kernel allows it; epoll otherwise.
  const bool uring = uringAvailable();
  // Outlives the loops: their ledgers report to it.
  HeadBudget heads(options_.headBudget ? options_.headBudget
                                       : static_cast<std::size_t>(usableMemory() / 4));
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<EventLoop*> group;
  std::vector<std::thread> others;
  const LoopShares shares{listener_, mux_, backoff_, acceptTurn_, heads, stop_.fd()};
  try {
    for (unsigned i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<EventLoop>(shares, listener_.fds[i].get(),
                                                  uring ? makeUringBackend() : makeEpollBackend()));
      group.push_back(loops.back().get());
    }
    others.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return systemError("event loops", ENOMEM);
  }

  // Each loop sets itself up on its own thread (a single-issuer ring belongs
  // to the thread that made it), and none serves before every one is set
  // up: the first accept may hand a connection to any loop, and a loop that
  // fails to set up once others serve would end the service after it had
  // served. Once serving, only a failure to accept for good ends it.
  StartGate gate(threads);
  Error first;
  std::mutex lock;
  std::once_flag announced;
  auto runLoop = [&](EventLoop* loop) {
    if (!gate.pass(loop->setUp(group))) return;
    if (serving_) std::call_once(announced, serving_);
    Error err = loop->run();
    if (!err) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!first) first = std::move(err);
    stop();  // one loop's failure ends serving for all
  };
  for (unsigned i = 1; i < threads && !gate.failure(); ++i) {
    auto thread = startThread(runLoop, group[i]);
    if (thread.ok()) {
      others.push_back(std::move(thread).value());  // room reserved: cannot throw
    } else {
      gate.fail(std::move(thread).error());
    }
  }
  // Loop 0 runs on this thread, unless the start has failed already.
  if (!gate.failure()) runLoop(group[0]);
  for (std::thread& t : others) t.join();
  // The loops close their connections as they are destroyed here.
  if (Error failed = gate.failure()) return failed;
  return first;
}

void Server::stop() {
  // No loop drains it, so every loop, even one not started yet, sees it
  // readable.
  if (!stopFailure_) stop_.signal();
}

}  // namespace peerlet::server
