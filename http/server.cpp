#include "http/server.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/heap_policy.h"
#include "http/worker.h"

namespace peerlet::http {

unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Server::Server(const ServeMux& mux, ServerOptions options) : mux_(mux), options_(options) {}

Server::~Server() {
  if (listener_.fd >= 0) ::close(listener_.fd);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Error Server::listen(std::string_view address) {
  return openListener(address, &listener_);
}

Error Server::serve() {
  keepLargeBuffersOutOfTheHeap();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return systemError("eventfd", errno);
  const unsigned threads = options_.threads ? options_.threads : usableCPUs();

  // Every loop exists and is set up before any runs, so each can hand
  // connections to the others from its first accept on.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> group;
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>(listener_, mux_, backoff_, stopFd_));
    group.push_back(workers.back().get());
  }
  for (const auto& worker : workers) {
    if (Error err = worker->prepare(group)) return err;
  }

  std::mutex lock;
  Error first;
  auto runWorker = [&](Worker* worker) {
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
  return first;
}

void Server::stop() {
  const uint64_t one = 1;
  // The counter stays non-zero, so every loop sees the descriptor readable.
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
}

}  // namespace peerlet::http
