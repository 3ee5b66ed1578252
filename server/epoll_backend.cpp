#include "server/epoll_backend.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/retry.h"
#include "server/limits.h"

namespace peerlet::server {

namespace {

// Tags in epoll's user data for the three descriptors that are not connections.
char listenTag;
char stopTag;
char inboxTag;

// Receive calls per readiness event, so one busy client cannot starve the rest.
constexpr int kReadsPerEvent = 8;

constexpr BackendTraits kTraits{
    .acceptFlags = SOCK_NONBLOCK | SOCK_CLOEXEC,
    // Level-triggered: a listener left with connections is reported again.
    .acceptReadinessRepeats = true,
    .receivesPerWake = kReadsPerEvent,
    .receiveChunk = kReadChunk,
};

}  // namespace

std::unique_ptr<Backend> makeEpollBackend() {
  return std::make_unique<EpollBackend>();
}

EpollBackend::EpollBackend() : Backend(kTraits), readBuffer_(new char[kReadChunk]) {}

Error EpollBackend::setUp(int stopFd, int inboxFd, int listenerFd) {
  epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd_) return systemError("epoll_create1", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &stopTag;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, stopFd, &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  ev.data.ptr = &inboxTag;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, inboxFd, &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  listener_.aim(epollFd_.get(), listenerFd, &listenTag);
  if (!watchListener()) return systemError("epoll_ctl", errno);
  return {};
}

bool EpollBackend::unwatchListener() {
  return listener_.unwatch();
}

bool EpollBackend::watchListener() {
  return listener_.watch();
}

Error EpollBackend::wait(const WaitLimit& limit) {
  // A backend that reports the listener again never has the loop look
  // without waiting.
  const int timeoutMs =
      limit.timeout
          ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*limit.timeout).count())
          : -1;
  at_ = 0;
  count_ = ::epoll_wait(epollFd_.get(), events_, kMaxEvents, timeoutMs);
  if (count_ >= 0) return {};
  count_ = 0;
  if (errno == EINTR) return {};  // an empty turn
  return systemError("epoll_wait", errno);
}

bool EpollBackend::next(BackendEvent& event) {
  if (at_ == count_) return false;
  const epoll_event& ready = events_[at_++];
  void* tag = ready.data.ptr;
  if (tag == &stopTag) {
    event.kind = BackendEvent::Kind::Stop;
  } else if (tag == &listenTag) {
    event.kind = BackendEvent::Kind::Accept;
  } else if (tag == &inboxTag) {
    event.kind = BackendEvent::Kind::Inbox;
  } else {
    Channel* channel = static_cast<Channel*>(tag);
    const uint32_t events = ready.events;
    const bool inputOrEnd = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    // Receiving reports the end of stream or the error itself; a
    // connection not receiving learns of them here.
    const bool receiving = (channel->marks & EPOLLIN) != 0;
    event = BackendEvent{};
    event.kind = BackendEvent::Kind::Channel;
    event.channel = channel;
    event.writable = (events & EPOLLOUT) != 0;
    event.readable = inputOrEnd && receiving;
    event.failed = !receiving && (events & (EPOLLHUP | EPOLLERR)) != 0;
  }
  return true;
}

bool EpollBackend::open(Channel& channel) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &channel;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, channel.fd.get(), &ev) != 0) return false;
  channel.marks = EPOLLIN;
  return true;
}

Received EpollBackend::receiveNow(Channel& channel) {
  char* const buffer = readBuffer_.get();
  const ssize_t n = retryOnEintr([&] { return ::recv(channel.fd.get(), buffer, kReadChunk, 0); });
  if (n >= 0) return Received{n, buffer};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{};
  return Received{-1, nullptr};
}

bool EpollBackend::await(Channel& channel, Await what) {
  uint32_t events = 0;
  switch (what) {
    case Await::Input:
      events = EPOLLIN;
      break;
    case Await::InputAndRoom:
      events = EPOLLIN | EPOLLOUT;
      break;
    case Await::Room:
    case Await::LastRoom:
      events = EPOLLOUT;
      break;
  }
  if (channel.marks == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &channel;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, channel.fd.get(), &ev) != 0) return false;
  channel.marks = static_cast<uint8_t>(events);
  return true;
}

ssize_t EpollBackend::send(Channel& channel, std::string_view bytes, SendKind kind) {
  return sendNow(channel, bytes, kind);
}

bool EpollBackend::close(Channel&) {
  return true;  // closing the descriptor with the record takes it out of the set too
}

}  // namespace peerlet::server
