// floor_uring: the io_uring floor server. Each thread has its own ring and
// its own listener on the port (SO_REUSEPORT, which lets the kernel spread
// connections; acceptable in a yardstick, not in the service, where it would
// let a second instance bind beside the first). Accepts are one multishot
// request. A connection waits in a receive; its replies go out in one send
// with the next receive linked behind it, so the kernel starts that receive
// as soon as the send is done, without another turn.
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
  bool closing = false;        // closed once nothing is in flight
  unsigned char inFlight = 0;  // requests of the ring that name it
  unsigned char peerLength = 0;
  char peer[kMaxPeerLength];
  std::size_t inputLength = 0;
  std::string replies;  // being sent; appended to only once the send is done
  char input[kInputSize];

  std::string_view peerText() const { return {peer, peerLength}; }
};

// A request's user data: the connection's address with the operation in its
// low bits (a Connection is at least 8-aligned).
enum Operation : std::uintptr_t { kAccept = 0, kReceive = 1, kSend = 2, kClose = 3, kShutdown = 4 };
constexpr std::uintptr_t kOperationMask = 7;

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
  // Room for `count` submission entries in a row (a linked pair must not be
  // split by a submission). When the queue is too full, what is in it goes to
  // the kernel first; the log is written before, as sends may be among it.
  void makeRoom(unsigned count) {
    while (io_uring_sq_space_left(&ring_) < count) {
      if (!log_.empty()) writeLog(logFd_, log_);
      const int r = io_uring_submit(&ring_);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
        errno = -r;
        failSystem("io_uring_submit");
      }
    }
  }

  io_uring_sqe* entry() {
    makeRoom(1);
    return io_uring_get_sqe(&ring_);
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
    ++connection->inFlight;
  }

  // MSG_WAITALL makes the ring finish a short send itself, so a send
  // completes whole or fails; a failure cancels the linked receive. A
  // connection's last replies are followed by a linked shutdown instead, and
  // held back for it (MSG_MORE), so the end of stream leaves with them in
  // one segment and the server, having closed first, keeps the TIME_WAIT.
  void prepareSend(Connection* connection) {
    makeRoom(2);
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    const int more = connection->closeAfterSend ? MSG_MORE : 0;
    io_uring_prep_send(sqe, connection->fd, connection->replies.data(), connection->replies.size(),
                       MSG_NOSIGNAL | MSG_WAITALL | more);
    io_uring_sqe_set_data64(sqe, tag(connection, kSend));
    ++connection->inFlight;
    sqe->flags |= IOSQE_IO_LINK;
    if (!connection->closeAfterSend) {
      prepareReceive(connection);
      return;
    }
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_shutdown(sqe, connection->fd, SHUT_WR);
    io_uring_sqe_set_data64(sqe, tag(connection, kShutdown));
    ++connection->inFlight;
  }

  // The descriptor is closed by the ring, once no request of the ring names
  // the connection any more.
  void close(Connection* connection) {
    connection->closing = true;
    if (connection->inFlight > 0) return;
    io_uring_sqe* sqe = entry();
    io_uring_prep_close(sqe, connection->fd);
    io_uring_sqe_set_data64(sqe, tag(nullptr, kClose));
    delete connection;
  }

  void complete(std::uint64_t data, int result, unsigned flags) {
    auto* connection = reinterpret_cast<Connection*>(data & ~std::uint64_t{kOperationMask});
    const auto operation = static_cast<Operation>(data & kOperationMask);
    if (operation == kReceive || operation == kSend || operation == kShutdown) {
      --connection->inFlight;
      if (connection->closing) {
        close(connection);
        return;
      }
    }
    switch (operation) {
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
      case kShutdown:  // the send's completion closes the connection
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

  // The linked receive is already queued unless the connection ends here.
  void sent(Connection* connection, int result) {
    if (result < 0 || static_cast<std::size_t>(result) < connection->replies.size() ||
        connection->closeAfterSend) {
      close(connection);
      return;
    }
    connection->replies.clear();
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
