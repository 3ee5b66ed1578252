// idle_clients: opens many keep-alive HTTP connections to one server, sends one
// request on each, checks each reply, then holds every connection open, idle,
// until SIGTERM or the hold time runs out. The benchmark measures the server's
// memory and throughput while these are held.
//
// Usage: idle_clients HOST PORT COUNT SOURCES HOLD_SECONDS
//   SOURCES is a comma-separated list of local IPv4 addresses; connections are
//   spread over them, so each source address needs only a share of the
//   ephemeral ports.
//
// Output on standard output, one line each:
//   "ready OK FAILED" once every connection has its reply or has failed;
//   "end held HELD dropped DROPPED" at exit, DROPPED being the connections the
//   server closed while they were held.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client_args.h"

namespace peerlet::bench {
namespace {

// Connections in their connect-send-reply phase at once: keeps the server's
// accept queue from overflowing, which would add SYN retries of a second.
constexpr int kInFlightLimit = 256;
constexpr int kSetupSeconds = 60;
constexpr std::size_t kReplyLimit = 1024;

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

enum class Phase { Connecting, AwaitingReply, Held, Closed };

struct Connection {
  int fd = -1;
  Phase phase = Phase::Closed;
  std::string expectedBody;
  std::string reply;
};

struct Options {
  sockaddr_in server{};
  long count = 0;
  std::vector<in_addr> sources;
  long holdSeconds = 0;
};

[[noreturn]] void failUsage(const char* message) {
  std::fprintf(stderr, "idle_clients: %s\n", message);
  std::fprintf(stderr, "usage: idle_clients HOST PORT COUNT SOURCES HOLD_SECONDS\n");
  std::exit(1);
}

[[noreturn]] void failSystem(const char* what) {
  std::fprintf(stderr, "idle_clients: %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  ::_exit(1);
}

Options parseOptions(int argc, char** argv) {
  if (argc != 6) failUsage("expected five arguments");
  Options options;
  options.server.sin_family = AF_INET;
  if (!parseIPv4(argv[1], &options.server.sin_addr)) failUsage("HOST is not an IPv4 address");
  long port;
  if (!parseNumber(argv[2], 1, 65535, &port)) failUsage("PORT is not a port number");
  options.server.sin_port = htons(static_cast<uint16_t>(port));
  if (!parseNumber(argv[3], 1, 1000000, &options.count)) failUsage("COUNT is not 1..1000000");
  if (!parseIPv4List(argv[4], &options.sources)) {
    failUsage("SOURCES is not a list of IPv4 addresses");
  }
  if (!parseNumber(argv[5], 1, 3600, &options.holdSeconds))
    failUsage("HOLD_SECONDS is not 1..3600");
  return options;
}

// Every connection is a descriptor of this process, beside a few of its own.
void raiseDescriptorLimit(long count) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("setrlimit");
  if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(count) + 16 > limit.rlim_cur) {
    std::fprintf(stderr, "idle_clients: %ld connections exceed the descriptor limit %llu\n", count,
                 static_cast<unsigned long long>(limit.rlim_cur));
    std::exit(1);
  }
}

double monotonicSeconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Holder {
 public:
  explicit Holder(const Options& options) : options_(options) {
    connections_.resize(static_cast<std::size_t>(options.count));
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) failSystem("epoll_create1");
  }

  void openAll() {
    const double deadline = monotonicSeconds() + kSetupSeconds;
    while (settled_ < options_.count && monotonicSeconds() < deadline && !stopRequested) {
      while (inFlight_ < kInFlightLimit && next_ < options_.count) startConnection(next_++);
      pump(100);
    }
    // Whatever has no reply by the deadline counts as failed.
    for (Connection& c : connections_) {
      if (c.phase == Phase::Connecting || c.phase == Phase::AwaitingReply) fail(c);
    }
    failed_ += options_.count - next_;
    std::printf("ready %ld %ld\n", held_, failed_);
    std::fflush(stdout);
  }

  void holdAll() {
    const double deadline = monotonicSeconds() + static_cast<double>(options_.holdSeconds);
    while (!stopRequested && monotonicSeconds() < deadline) pump(200);
    std::printf("end held %ld dropped %ld\n", held_, dropped_);
    std::fflush(stdout);
  }

 private:
  void startConnection(long index) {
    Connection& c = connections_[static_cast<std::size_t>(index)];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) failSystem("socket");
    // The port is picked at connect time, per destination, not at bind time.
    const int on = 1;
    if (::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
      failSystem("setsockopt IP_BIND_ADDRESS_NO_PORT");
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = options_.sources[static_cast<std::size_t>(index) % options_.sources.size()];
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      failSystem("bind");
    }
    const sockaddr_in& server = options_.server;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
      c.phase = Phase::Connecting;
      ++inFlight_;
      fail(c);
      return;
    }
    c.phase = Phase::Connecting;
    ++inFlight_;
    watch(c, EPOLLOUT);
  }

  void watch(Connection& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    const int op = c.phase == Phase::Connecting ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, c.fd, &ev) != 0) failSystem("epoll_ctl");
  }

  void pump(int timeoutMs) {
    epoll_event events[512];
    const int n = ::epoll_wait(epollFd_, events, 512, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) return;
      failSystem("epoll_wait");
    }
    for (int i = 0; i < n; ++i) onEvent(*static_cast<Connection*>(events[i].data.ptr));
  }

  void onEvent(Connection& c) {
    switch (c.phase) {
      case Phase::Connecting:
        sendRequest(c);
        break;
      case Phase::AwaitingReply:
        readReply(c);
        break;
      case Phase::Held:
        // Held connections are only watched for the server closing them.
        closeConnection(c);
        --held_;
        ++dropped_;
        break;
      case Phase::Closed:
        break;
    }
  }

  void sendRequest(Connection& c) {
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) {
      fail(c);
      return;
    }
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      failSystem("getsockname");
    }
    char host[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host) == nullptr) {
      failSystem("inet_ntop");
    }
    c.expectedBody = std::string(host) + ":" + std::to_string(ntohs(local.sin_port)) + "\n";
    static constexpr std::string_view request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle_clients\r\n\r\n";
    // A fresh socket's send buffer takes these few bytes whole.
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail(c);
      return;
    }
    c.phase = Phase::AwaitingReply;
    watch(c, EPOLLIN);
  }

  void readReply(Connection& c) {
    char buffer[kReplyLimit];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      fail(c);
      return;
    }
    c.reply.append(buffer, static_cast<std::size_t>(n));
    const std::size_t headerEnd = c.reply.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
      if (c.reply.size() > kReplyLimit) fail(c);
      return;
    }
    const std::size_t bodyStart = headerEnd + 4;
    if (c.reply.size() < bodyStart + c.expectedBody.size()) return;
    const bool good = c.reply.starts_with("HTTP/1.1 200 ") &&
                      c.reply.size() == bodyStart + c.expectedBody.size() &&
                      c.reply.compare(bodyStart, std::string::npos, c.expectedBody) == 0;
    if (!good) {
      fail(c);
      return;
    }
    std::string().swap(c.reply);
    std::string().swap(c.expectedBody);
    c.phase = Phase::Held;
    --inFlight_;
    ++settled_;
    ++held_;
    watch(c, EPOLLIN | EPOLLRDHUP);
  }

  void fail(Connection& c) {
    closeConnection(c);
    --inFlight_;
    ++settled_;
    ++failed_;
  }

  void closeConnection(Connection& c) {
    ::close(c.fd);
    c.fd = -1;
    c.phase = Phase::Closed;
    std::string().swap(c.reply);
  }

  const Options& options_;
  std::vector<Connection> connections_;
  int epollFd_ = -1;
  long next_ = 0;
  long inFlight_ = 0;
  long settled_ = 0;
  long held_ = 0;
  long failed_ = 0;
  long dropped_ = 0;
};

}  // namespace
}  // namespace peerlet::bench

int main(int argc, char** argv) {
  using namespace peerlet::bench;
  const Options options = parseOptions(argc, argv);
  raiseDescriptorLimit(options.count);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    failSystem("sigaction");
  }
  Holder holder(options);
  holder.openAll();
  holder.holdAll();
  // The kernel closes every held connection at exit.
  ::_exit(0);
}
