#include "server/server.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/epoll_loop.h"
#include "server/heap_policy.h"
#include "server/uring_loop.h"

namespace peerlet::server {

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Server::Server(const ServeMux& mux, ServerOptions options)
    : mux_(mux), options_(options), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stopFd_) stopFdError_ = errno;
}

Error Server::listen(std::string_view address) {
  return openListener(address, &listener_);
}

Error Server::serve() {
  keepLargeBuffersOutOfTheHeap();
  Error err = runLoops();
  listener_.fd.reset();
  return err;
}

Error Server::runLoops() {
  if (!stopFd_) return systemError("eventfd", stopFdError_);
  const unsigned threads = options_.threads ? options_.threads : usableCPUs();

  Error first;
  {
    // Every loop exists and is set up before any runs, so each can hand
    // connections to the others from its first accept on.
    // io_uring where the kernel allows it; epoll otherwise.
    const bool uring = uringAvailable();
    std::vector<std::unique_ptr<EventLoop>> workers;
    std::vector<EventLoop*> group;
    for (unsigned i = 0; i < threads; ++i) {
      if (uring) {
        workers.push_back(std::make_unique<UringLoop>(listener_, mux_, backoff_, stopFd_.get()));
      } else {
        workers.push_back(std::make_unique<EpollLoop>(listener_, mux_, backoff_, stopFd_.get()));
      }
      group.push_back(workers.back().get());
    }
    for (const auto& worker : workers) {
      if (Error err = worker->prepare(group)) return err;
    }

    std::mutex lock;
    auto runWorker = [&](EventLoop* worker) {
      Error err = worker->run();
      if (!err) return;
      std::lock_guard<std::mutex> guard(lock);
      if (!first) first = std::move(err);
      stop();  // one loop's failure ends serving for all
    };
    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i) others.emplace_back(runWorker, group[i]);
    runWorker(group[0]);
    for (std::thread& t : others) t.join();
    // The loops close their connections as they are destroyed here.
  }
  return first;
}

void Server::stop() {
  if (!stopFd_) return;
  const uint64_t one = 1;
  // The counter stays non-zero, so every loop, even one not started yet,
  // sees the descriptor readable. The write fails only when the counter
  // would overflow: it is readable then.
  [[maybe_unused]] const ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
}

}  // namespace peerlet::server
