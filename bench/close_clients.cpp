// close_clients: the connection-per-request load, kept lean so that it
// outruns the server where wrk, which does more per connection, runs out of
// CPU first. Each thread, pinned to one of the CPUs this process may use, keeps
// its share of the connections in flight: connect, one request with
// "Connection: close", read the reply up to the server's close, check it,
// close, and connect again. The server closes first, so the TIME_WAIT
// sockets stay on its side, as they do under wrk.
//
// Usage: close_clients HOST PORT THREADS CONNECTIONS SECONDS MAX_REQUESTS SOURCES [RATE]
//   HOST and every address of SOURCES (comma-separated; connections are spread
//   over them, so each needs only a share of the ephemeral ports) must be
//   loopback addresses (127.0.0.0/8). The run ends after SECONDS or once
//   MAX_REQUESTS have been answered, whichever comes first. With RATE (new
//   connections a second over all threads; 0, the default, for no limit), a
//   thread opens its connections no faster than its share of RATE allows,
//   evenly spaced, and a slot it could not fill in time is let go rather than
//   made up in a burst later: the load then holds the server at a set rate,
//   so runs at different widths can be held to the same rate per CPU.
//
// Output, one line on standard output once the run ends:
//   "requests ANSWERED errors ERRORS seconds ELAPSED"
//   ERRORS counts refused or reset connections and replies other than a
//   complete "HTTP/1.1 200" ended by the server's close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_args.h"

namespace peerlet::bench {
namespace {

constexpr std::size_t kReplyLimit = 512;
constexpr std::string_view kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: close_clients\r\nConnection: close\r\n\r\n";

struct Options {
  sockaddr_in server{};
  long threads = 0;
  long connections = 0;
  long seconds = 0;
  long maxRequests = 0;
  std::vector<in_addr> sources;
  long rate = 0;  // new connections a second over all threads; 0: no limit
};

[[noreturn]] void failUsage(const char* message) {
  std::fprintf(stderr, "close_clients: %s\n", message);
  std::fprintf(stderr,
               "usage: close_clients HOST PORT THREADS CONNECTIONS SECONDS MAX_REQUESTS SOURCES "
               "[RATE]\n");
  std::exit(1);
}

[[noreturn]] void failSystem(const char* what) {
  std::fprintf(stderr, "close_clients: %s: %s\n", what, std::strerror(errno));
  ::_exit(1);
}

// Only 127.0.0.0/8: the load never leaves this host's loopback.
bool isLoopback(in_addr address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

Options parseOptions(int argc, char** argv) {
  if (argc != 8 && argc != 9) failUsage("expected seven or eight arguments");
  Options options;
  options.server.sin_family = AF_INET;
  if (!parseIPv4(argv[1], &options.server.sin_addr) || !isLoopback(options.server.sin_addr)) {
    failUsage("HOST is not a loopback address");
  }
  long port;
  if (!parseNumber(argv[2], 1, 65535, &port)) failUsage("PORT is not a port number");
  options.server.sin_port = htons(static_cast<uint16_t>(port));
  if (!parseNumber(argv[3], 1, 256, &options.threads)) failUsage("THREADS is not 1..256");
  if (!parseNumber(argv[4], options.threads, 100000, &options.connections)) {
    failUsage("CONNECTIONS is not THREADS..100000");
  }
  if (!parseNumber(argv[5], 1, 120, &options.seconds)) failUsage("SECONDS is not 1..120");
  if (!parseNumber(argv[6], 1, 1000000000, &options.maxRequests)) {
    failUsage("MAX_REQUESTS is not 1..1000000000");
  }
  if (!parseIPv4List(argv[7], &options.sources)) {
    failUsage("SOURCES is not a list of IPv4 addresses");
  }
  for (const in_addr source : options.sources) {
    if (!isLoopback(source)) failUsage("SOURCES holds an address that is not a loopback one");
  }
  if (argc == 9 && !parseNumber(argv[8], 0, 100000000, &options.rate)) {
    failUsage("RATE is not 0..100000000");
  }
  return options;
}

double monotonicSeconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The answered requests of all threads, against the run's overall bound.
std::atomic<long> answeredTotal{0};

struct Connection {
  int fd = -1;
  bool sent = false;
  std::size_t received = 0;
  char reply[kReplyLimit];
};

class Closer {
 public:
  // `interval`: the seconds between two new connections of this thread, or
  // 0 for as fast as replies come.
  Closer(const Options& options, long connections, std::size_t firstSource, double interval)
      : options_(options),
        connections_(static_cast<std::size_t>(connections)),
        nextSource_(firstSource),
        interval_(interval) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) failSystem("epoll_create1");
  }

  void run(double deadline) {
    nextOpen_ = monotonicSeconds();
    for (Connection& c : connections_) openWhenDue(c);
    epoll_event events[256];
    for (double now = monotonicSeconds();
         now < deadline && answeredTotal.load(std::memory_order_relaxed) < options_.maxRequests;
         now = monotonicSeconds()) {
      if (interval_ > 0) openDue(now);
      const timespec wait = waitFor(now);
      const int n = ::epoll_pwait2(epollFd_, events, 256, &wait, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        failSystem("epoll_pwait2");
      }
      for (int i = 0; i < n; ++i) onEvent(*static_cast<Connection*>(events[i].data.ptr));
      std::vector<Connection*> retries;
      retries.swap(waiting_);
      for (Connection* c : retries) openWhenDue(*c);
      answeredTotal.fetch_add(answered_ - reported_, std::memory_order_relaxed);
      reported_ = answered_;
    }
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epollFd_);
  }

  long answered() const { return answered_; }
  long errors() const { return errors_; }

 private:
  // Opens the idle connections whose turn has come. A turn more than a
  // millisecond past is let go, so a thread that fell behind (or had no idle
  // connection when its turn came) does not make it up in a burst.
  void openDue(double now) {
    constexpr double kLateness = 0.001;
    if (nextOpen_ < now - kLateness) nextOpen_ = now - kLateness;
    while (!idle_.empty() && nextOpen_ <= now) {
      Connection* c = idle_.back();
      idle_.pop_back();
      nextOpen_ += interval_;
      open(*c);
    }
  }

  // How long the next wait may last: until the next turn to open while a
  // connection is idle, else a while (the deadline is checked after it).
  timespec waitFor(double now) const {
    double seconds = 0.05;
    if (interval_ > 0 && !idle_.empty()) seconds = std::max(0.0, nextOpen_ - now);
    timespec span;
    span.tv_sec = static_cast<time_t>(seconds);
    span.tv_nsec = static_cast<long>((seconds - static_cast<double>(span.tv_sec)) * 1e9);
    return span;
  }

  // Connects a slot at once, or paced, queues it for its turn.
  void openWhenDue(Connection& c) {
    if (interval_ > 0) {
      idle_.push_back(&c);
    } else {
      open(c);
    }
  }

  // A fresh connection from the next source address; the request goes out
  // as soon as the handshake is done (on loopback, often at once).
  void open(Connection& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) failSystem("socket");
    const int on = 1;
    if (::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
      failSystem("setsockopt IP_BIND_ADDRESS_NO_PORT");
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = options_.sources[nextSource_++ % options_.sources.size()];
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) failSystem("bind");
    c.sent = false;
    c.received = 0;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&options_.server),
                  sizeof options_.server) != 0 &&
        errno != EINPROGRESS) {
      // Out of ports or refused: counted, and tried again after the next
      // wait, so a refusing server is not spun on.
      ++errors_;
      ::close(c.fd);
      c.fd = -1;
      waiting_.push_back(&c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) failSystem("epoll_ctl");
    trySend(c);
  }

  void trySend(Connection& c) {
    const ssize_t n = ::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(kRequest.size())) {
      c.sent = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) return;  // handshake not done yet
    finish(c, false);
  }

  void onEvent(Connection& c) {
    if (c.fd < 0) return;
    if (!c.sent) {
      trySend(c);
      if (!c.sent) return;
    }
    for (;;) {
      const ssize_t n = ::recv(c.fd, c.reply + c.received, kReplyLimit - c.received, 0);
      if (n > 0) {
        c.received += static_cast<std::size_t>(n);
        if (c.received == kReplyLimit) {
          finish(c, false);
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      finish(c, n == 0 && complete(c));
      return;
    }
  }

  // The status line of a success, a head, and a body ended by a line feed.
  static bool complete(const Connection& c) {
    const std::string_view reply(c.reply, c.received);
    const std::size_t headEnd = reply.find("\r\n\r\n");
    return reply.starts_with("HTTP/1.1 200 ") && headEnd != std::string_view::npos &&
           reply.size() > headEnd + 4 && reply.back() == '\n';
  }

  // After a success the slot connects again at once; after a failure (which
  // on loopback can come within the next connect, so retrying at once could
  // recurse without end) it waits for the next turn.
  void finish(Connection& c, bool good) {
    ::close(c.fd);
    c.fd = -1;
    if (good) {
      ++answered_;
      openWhenDue(c);
    } else {
      ++errors_;
      waiting_.push_back(&c);
    }
  }

  const Options& options_;
  std::vector<Connection> connections_;
  std::size_t nextSource_;
  std::vector<Connection*> waiting_;
  const double interval_;
  std::vector<Connection*> idle_;  // paced: connections waiting for their turn
  double nextOpen_ = 0;            // paced: when the next may open
  int epollFd_ = -1;
  long answered_ = 0;
  long reported_ = 0;
  long errors_ = 0;
};

std::vector<int> allowedCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) failSystem("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) failSystem("sched_setaffinity");
}

}  // namespace
}  // namespace peerlet::bench

int main(int argc, char** argv) {
  using namespace peerlet::bench;
  const Options options = parseOptions(argc, argv);
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("setrlimit");
  const std::vector<int> cpus = allowedCPUs();
  std::vector<Closer> closers;
  closers.reserve(static_cast<std::size_t>(options.threads));
  for (long i = 0; i < options.threads; ++i) {
    const long share =
        options.connections / options.threads + (i < options.connections % options.threads);
    const double interval =
        options.rate > 0 ? static_cast<double>(options.threads) / static_cast<double>(options.rate)
                         : 0;
    closers.emplace_back(options, share, static_cast<std::size_t>(i), interval);
  }
  const double start = monotonicSeconds();
  const double deadline = start + static_cast<double>(options.seconds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < closers.size(); ++i) {
    threads.emplace_back([&, i] {
      pinTo(cpus[i % cpus.size()]);
      // Paced waits end within microseconds, not the default 50 of slack.
      if (options.rate > 0 && ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
        failSystem("prctl PR_SET_TIMERSLACK");
      }
      closers[i].run(deadline);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = monotonicSeconds() - start;
  long answered = 0;
  long errors = 0;
  for (const Closer& closer : closers) {
    answered += closer.answered();
    errors += closer.errors();
  }
  std::printf("requests %ld errors %ld seconds %.3f\n", answered, errors, elapsed);
  return 0;
}
