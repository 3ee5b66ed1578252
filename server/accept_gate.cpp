#include "server/accept_gate.h"

#include <sys/socket.h>

#include <cerrno>

#include "http/peer_address.h"

namespace peerlet::server {

using http::toPeerAddress;

int AcceptGate::acceptInto(std::vector<Arrival>& accepted, int flags, int bound) {
  std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
  if (backoff_.nearFailure(Clock::now())) turn.lock();
  for (int i = 0; i < bound; ++i) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    const AcceptBackoff::Ticket ticket = backoff_.beginAttempt();
    const int fd = ::accept4(listenerFd_, reinterpret_cast<sockaddr*>(&address), &length, flags);
    if (fd < 0) {
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && isConnectionAcceptError(err)) continue;
      return err == EWOULDBLOCK ? EAGAIN : err;
    }
    backoff_.succeeded(ticket);
    accepted.push_back(
        Arrival{OwnedFd(fd), toPeerAddress(reinterpret_cast<const sockaddr*>(&address))});
  }
  return 0;
}

void AcceptGate::pause(int errnum) {
  resumeAt_ = backoff_.failed(Clock::now(), acceptError(errnum).text);
  accepting_ = false;
}

Error AcceptGate::acceptError(int errnum) const {
  return systemError("accept tcp " + addressText_ + ": accept4", errnum);
}

bool AcceptGate::isTemporaryAcceptError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

bool AcceptGate::isConnectionAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace peerlet::server
