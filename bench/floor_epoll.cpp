// floor_epoll: the epoll floor server. Each thread has its own epoll set,
// holding the one shared listener with EPOLLEXCLUSIVE (so a new connection
// wakes one thread) and the connections that thread accepted. A loop turn is
// one epoll_wait: every ready connection is read once and its complete heads
// answered into the turn's reply buffer; then the turn's log lines go out in
// one write(2); then each connection's replies in one send(2).
// An idle connection holds no buffer: only a part head or unsent replies are
// kept on the connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "floor_common.h"

namespace peerlet::bench::floor_server {
namespace {

constexpr int kEventsPerTurn = 256;
constexpr int kAcceptsPerWake = 64;
constexpr std::size_t kReadSize = 64 * 1024;

struct Connection {
  int fd = -1;
  bool closeAfterSend = false;
  unsigned char peerLength = 0;
  char peer[kMaxPeerLength];
  std::string partHead;  // a head whose end has not arrived yet
  std::string unsent;    // replies the socket did not take; reading waits for them

  std::string_view peerText() const { return {peer, peerLength}; }
};

struct Outgoing {
  Connection* connection;
  std::size_t offset;
  std::size_t length;
};

class Loop {
 public:
  Loop(int listener, int logFd) : listener_(listener), logFd_(logFd) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) failSystem("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0)
      failSystem("epoll_ctl listener");
    input_.resize(kReadSize);
  }

  [[noreturn]] void run() {
    epoll_event events[kEventsPerTurn];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, kEventsPerTurn, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        failSystem("epoll_wait");
      }
      clock_.tick();
      for (int i = 0; i < n; ++i) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (connection == nullptr) {
          acceptSome();
        } else if (!connection->unsent.empty()) {
          if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) sendUnsent(connection);
        } else {
          readFrom(connection);
        }
      }
      if (!log_.empty()) writeLog(logFd_, log_);
      for (const Outgoing& outgoing : outgoing_) sendReplies(outgoing);
      outgoing_.clear();
      replies_.clear();
    }
  }

 private:
  void watch(Connection* connection, int op, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = connection;
    if (::epoll_ctl(epoll_, op, connection->fd, &event) != 0) failSystem("epoll_ctl");
  }

  void acceptSome() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
        failSystem("accept4");
      }
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        failSystem("TCP_NODELAY");
      auto* connection = new Connection;
      connection->fd = fd;
      connection->peerLength = static_cast<unsigned char>(formatPeer(peer, connection->peer));
      watch(connection, EPOLL_CTL_ADD, EPOLLIN);
    }
  }

  void close(Connection* connection) {
    ::close(connection->fd);
    delete connection;
  }

  void readFrom(Connection* connection) {
    const ssize_t n = ::recv(connection->fd, input_.data(), input_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      close(connection);
      return;
    }
    std::string_view input(input_.data(), static_cast<std::size_t>(n));
    if (!connection->partHead.empty()) {
      connection->partHead.append(input);
      input = connection->partHead;
    }
    const std::size_t start = replies_.size();
    const Answered answered = answerHeads(input, connection->peerText(), clock_, replies_, log_);
    if (answered.closeAfter) {
      connection->closeAfterSend = true;
      connection->partHead.clear();
    } else if (connection->partHead.empty()) {
      connection->partHead.assign(input.substr(answered.consumed));
    } else {
      connection->partHead.erase(0, answered.consumed);
    }
    if (replies_.size() > start) outgoing_.push_back({connection, start, replies_.size() - start});
  }

  // After the turn's log write: one send of the connection's replies.
  void sendReplies(const Outgoing& outgoing) {
    Connection* connection = outgoing.connection;
    // A connection's last replies are held back for the end of stream its
    // close adds, so both leave in one segment and the server, having closed
    // first, keeps the TIME_WAIT.
    const int more = connection->closeAfterSend ? MSG_MORE : 0;
    const ssize_t n = ::send(connection->fd, replies_.data() + outgoing.offset, outgoing.length,
                             MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close(connection);
      return;
    }
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent < outgoing.length) {
      connection->unsent.assign(replies_, outgoing.offset + sent, outgoing.length - sent);
      watch(connection, EPOLL_CTL_MOD, EPOLLOUT);
    } else if (connection->closeAfterSend) {
      close(connection);
    }
  }

  void sendUnsent(Connection* connection) {
    const int more = connection->closeAfterSend ? MSG_MORE : 0;
    const ssize_t n = ::send(connection->fd, connection->unsent.data(), connection->unsent.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      close(connection);
      return;
    }
    connection->unsent.erase(0, static_cast<std::size_t>(n));
    if (!connection->unsent.empty()) return;
    std::string().swap(connection->unsent);
    if (connection->closeAfterSend) {
      close(connection);
    } else {
      watch(connection, EPOLL_CTL_MOD, EPOLLIN);
    }
  }

  int listener_;
  int logFd_;
  int epoll_ = -1;
  Clock clock_;
  std::string input_;
  std::string replies_;
  std::string log_;
  std::vector<Outgoing> outgoing_;
};

}  // namespace
}  // namespace peerlet::bench::floor_server

int main(int argc, char** argv) {
  using namespace peerlet::bench::floor_server;
  return serve(argc, argv, Listeners::kShared,
               [](int listener, int logFd) { Loop(listener, logFd).run(); });
}
