// floor_uring: the io_uring floor server. Each thread has its own ring and
// its own listener on the port (SO_REUSEPORT, which lets the kernel spread
// connections; acceptable in a yardstick, not in the service, where it would
// let a second instance bind beside the first). Accepts are one multishot
// request; each connection has one receive or one send in flight at a time.
// A loop turn is one io_uring_submit_and_wait: it hands the kernel everything
// the last turn prepared and waits for completions; the completions are
// answered, the turn's log lines go out in one write(2), and only then are
// the turn's sends prepared, so the next turn's single io_uring_enter carries
// them.

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "floor_common.h"

namespace peerlet::bench::floor_server {
namespace {

constexpr unsigned kSubmissionEntries = 4096;
constexpr unsigned kCompletionEntries = 32768;
// Enough for a 16-deep pipelined batch of small heads; a head that does not
// fit ends its connection.
constexpr std::size_t kInputSize = 4096;

struct Connection {
  int fd = -1;
  bool closeAfterSend = false;
  unsigned char peerLength = 0;
  char peer[kMaxPeerLength];
  std::size_t inputLength = 0;
  std::size_t sent = 0;
  std::string replies;  // in flight from `sent` on
  char input[kInputSize];

  std::string_view peerText() const { return {peer, peerLength}; }
};

// A request's user data: the connection's address with the operation in its
// low bits (a Connection is at least 8-aligned).
enum Operation : std::uintptr_t { kAccept = 0, kReceive = 1, kSend = 2, kClose = 3 };
constexpr std::uintptr_t kOperationMask = 3;

std::uint64_t tag(Connection* connection, Operation operation) {
  return reinterpret_cast<std::uintptr_t>(connection) | operation;
}

void setUpRing(io_uring* ring) {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  params.cq_entries = kCompletionEntries;
  int r = io_uring_queue_init_params(kSubmissionEntries, ring, &params);
  if (r == -EINVAL) {  // a kernel without the single-issuer flags
    params = io_uring_params{};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    r = io_uring_queue_init_params(kSubmissionEntries, ring, &params);
  }
  if (r < 0) {
    errno = -r;
    failSystem("io_uring_queue_init_params");
  }
}

class Loop {
 public:
  Loop(int listener, int logFd) : listener_(listener), logFd_(logFd) {
    setUpRing(&ring_);
    armAccept();
  }

  [[noreturn]] void run() {
    for (;;) {
      const int r = io_uring_submit_and_wait(&ring_, 1);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
        errno = -r;
        failSystem("io_uring_submit_and_wait");
      }
      clock_.tick();
      unsigned head;
      unsigned seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        complete(cqe->user_data, cqe->res, cqe->flags);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      if (!log_.empty()) writeLog(logFd_, log_);
      for (Connection* connection : answered_) prepareSend(connection);
      answered_.clear();
    }
  }

 private:
  // A free submission entry. When the queue is full, what is in it goes to
  // the kernel first; the log is written before, as sends may be among it.
  io_uring_sqe* entry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      if (!log_.empty()) writeLog(logFd_, log_);
      const int r = io_uring_submit(&ring_);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
        errno = -r;
        failSystem("io_uring_submit");
      }
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void armAccept() {
    io_uring_sqe* sqe = entry();
    io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, tag(nullptr, kAccept));
  }

  void prepareReceive(Connection* connection) {
    io_uring_sqe* sqe = entry();
    io_uring_prep_recv(sqe, connection->fd, connection->input + connection->inputLength,
                       kInputSize - connection->inputLength, 0);
    io_uring_sqe_set_data64(sqe, tag(connection, kReceive));
  }

  void prepareSend(Connection* connection) {
    io_uring_sqe* sqe = entry();
    io_uring_prep_send(sqe, connection->fd, connection->replies.data() + connection->sent,
                       connection->replies.size() - connection->sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, tag(connection, kSend));
  }

  // Nothing else of the connection is in flight, so it can go at once; the
  // descriptor is closed by the ring.
  void close(Connection* connection) {
    io_uring_sqe* sqe = entry();
    io_uring_prep_close(sqe, connection->fd);
    io_uring_sqe_set_data64(sqe, tag(nullptr, kClose));
    delete connection;
  }

  void complete(std::uint64_t data, int result, unsigned flags) {
    auto* connection = reinterpret_cast<Connection*>(data & ~std::uint64_t{kOperationMask});
    switch (static_cast<Operation>(data & kOperationMask)) {
      case kAccept:
        if (result >= 0) accepted(result);
        if (!(flags & IORING_CQE_F_MORE)) armAccept();
        break;
      case kReceive:
        received(connection, result);
        break;
      case kSend:
        sent(connection, result);
        break;
      case kClose:
        break;
    }
  }

  void accepted(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
      ::close(fd);  // the peer is already gone
      return;
    }
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) failSystem("TCP_NODELAY");
    auto* connection = new Connection;
    connection->fd = fd;
    connection->peerLength = static_cast<unsigned char>(formatPeer(peer, connection->peer));
    prepareReceive(connection);
  }

  void received(Connection* connection, int result) {
    if (result <= 0) {
      close(connection);
      return;
    }
    connection->inputLength += static_cast<std::size_t>(result);
    const std::string_view input(connection->input, connection->inputLength);
    const Answered answered =
        answerHeads(input, connection->peerText(), clock_, connection->replies, log_);
    std::memmove(connection->input, connection->input + answered.consumed,
                 connection->inputLength - answered.consumed);
    connection->inputLength -= answered.consumed;
    connection->closeAfterSend = answered.closeAfter;
    if (!connection->replies.empty()) {
      answered_.push_back(connection);
    } else if (connection->inputLength == kInputSize) {
      close(connection);  // a head larger than the buffer
    } else {
      prepareReceive(connection);
    }
  }

  void sent(Connection* connection, int result) {
    if (result < 0) {
      close(connection);
      return;
    }
    connection->sent += static_cast<std::size_t>(result);
    if (connection->sent < connection->replies.size()) {
      prepareSend(connection);
      return;
    }
    connection->replies.clear();
    connection->sent = 0;
    if (connection->closeAfterSend) {
      close(connection);
    } else {
      prepareReceive(connection);
    }
  }

  int listener_;
  int logFd_;
  io_uring ring_{};
  Clock clock_;
  std::string log_;
  std::vector<Connection*> answered_;
};

}  // namespace
}  // namespace peerlet::bench::floor_server

int main(int argc, char** argv) {
  using namespace peerlet::bench::floor_server;
  return serve(argc, argv, Listeners::kPerThread,
               [](int listener, int logFd) { Loop(listener, logFd).run(); });
}
