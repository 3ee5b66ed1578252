#include "server/accept_gate.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/peer_address.h"
#include "server/limits.h"

namespace peerlet::server {

using http::toPeerAddress;

Error AcceptGate::watchIn(int set, void* tag) {
  set_ = set;
  tag_ = tag;
  if (!watch()) return systemError("epoll_ctl", errno);
  return {};
}

Error AcceptGate::watchInOwnSet() {
  ownSet_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ownSet_) return systemError("epoll_create1", errno);
  return watchIn(ownSet_.get(), nullptr);
}

bool AcceptGate::watch() {
  // EPOLLEXCLUSIVE wakes one loop per connection instead of all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = tag_;
  watched_ = ::epoll_ctl(set_, EPOLL_CTL_ADD, listener_.fd.get(), &ev) == 0;
  return watched_;
}

int AcceptGate::acceptInto(std::vector<Arrival>& accepted, int flags, int bound) {
  std::unique_lock<std::mutex> mine(turn_, std::try_to_lock);
  if (!mine.owns_lock()) return EAGAIN;  // the loop accepting takes what waits
  for (int i = 0; i < bound; ++i) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    const AcceptBackoff::Ticket ticket = backoff_.beginAttempt();
    const int fd =
        ::accept4(listener_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length, flags);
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
  // Out of the set, a waiting connection cannot wake the loop in vain during
  // the delay. Should taking it out fail, it stays in: the loop then wakes
  // for it and ignores it until the delay is over, which costs time, never
  // the service.
  if (::epoll_ctl(set_, EPOLL_CTL_DEL, listener_.fd.get(), nullptr) == 0) watched_ = false;
}

bool AcceptGate::resumeIfDue() {
  const auto now = Clock::now();
  if (accepting_ || now < resumeAt_) return false;
  if (!watched_ && !watch()) {
    // Out of memory for the set's entry: tried again shortly.
    resumeAt_ = now + kRetryDelay;
    return false;
  }
  accepting_ = true;
  return true;
}

Error AcceptGate::acceptError(int errnum) const {
  return systemError("accept tcp " + listener_.addressText + ": accept4", errnum);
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
