#include "server/epoll_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <utility>

#include "log/service_log.h"
#include "server/limits.h"

namespace peerlet::server {

namespace {

// Tags in epoll's user data for the three descriptors that are not clients.
char listenTag;
char stopTag;
char inboxTag;

constexpr int kMaxEvents = 256;
// Receive calls per readiness event, so one busy client cannot starve the rest.
constexpr int kReadsPerEvent = 8;
// Connections taken per readiness of the listener, so a flood of connections
// cannot starve the clients already held.
constexpr int kAcceptsPerEvent = 64;

}  // namespace

EpollLoop::EpollLoop(const LoopShares& shares)
    : EventLoop(shares), readBuffer_(new char[kReadChunk]) {}

EpollLoop::~EpollLoop() {
  freeAllClients();
}

Error EpollLoop::setUp(std::vector<EventLoop*> group) {
  if (Error err = EventLoop::setUp(std::move(group))) return err;
  epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd_) return systemError("epoll_create1", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &stopTag;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, stopFd(), &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  ev.data.ptr = &inboxTag;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, inboxFd(), &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  // Every loop waits on the one listening socket in its own set.
  return acceptGate().watchIn(epollFd_.get(), &listenTag);
}

Error EpollLoop::run() {
  // The request lines of a turn go to the log together, ahead of the turn's
  // first send; what a turn logged without sending is written at its end.
  const log::BatchScope logBatch;
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epollFd_.get(), events, kMaxEvents, waitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("epoll_wait", errno);
    }
    beginTurn();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &stopTag) return {};
      if (tag == &listenTag) {
        // Reported while paused only if taking it out of the set failed:
        // then it accepts nothing. At the bound the listener stays
        // readable: level-triggered readiness brings the loop back for the
        // rest.
        bool atBound;
        if (Error err = acceptRound(SOCK_NONBLOCK | SOCK_CLOEXEC, kAcceptsPerEvent, atBound)) {
          return err;
        }
      } else if (tag == &inboxTag) {
        adoptHandedOver();
      } else {
        Client* client = static_cast<Client*>(tag);
        try {
          onEvent(client, events[i].events);
        } catch (const std::bad_alloc&) {
          dropForLackOfMemory(client);
        }
      }
    }
    endTurn();
  }
}

int EpollLoop::waitTimeoutMs() const {
  const auto limit = waitLimit(false);
  if (!limit) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
}

bool EpollLoop::watch(Client* client) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = client;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, client->fd.get(), &ev) != 0) {
    closeClient(client);  // out of kernel memory for this one; the others go on
    return false;
  }
  client->watched = EPOLLIN;
  return true;
}

void EpollLoop::readFirst(Client* client) {
  readFrom(client);
}

void EpollLoop::onEvent(Client* client, uint32_t events) {
  if ((events & EPOLLOUT) && !sendQueued(client)) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    // Reading reports end of file or the error itself.
    if (client->watched & EPOLLIN) {
      readFrom(client);
      return;
    }
    if (events & (EPOLLHUP | EPOLLERR)) {
      settle(client, true);
      return;
    }
  }
  settle(client);
}

void EpollLoop::readFrom(Client* client) {
  char* const buffer = readBuffer_.get();
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t n = ::recv(client->fd.get(), buffer, kReadChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (!takeReceived(client, n, buffer)) return;
    if (n == 0) break;
    if (client->state == ConnectionState::Draining) continue;
    if (static_cast<std::size_t>(n) < kReadChunk || inputWaits(client)) break;
  }
  settle(client);
}

bool EpollLoop::deliver(Client* client, const std::string& replies) {
  if (!client->output.empty()) {
    client->output.append(replies);
    return true;
  }
  const ssize_t n = sendNow(client, replies);
  if (n < 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  try {
    if (sent < replies.size()) client->output.append(std::string_view(replies).substr(sent));
  } catch (const std::bad_alloc&) {
    settle(client, true);  // part of a reply is out: no other reply may follow it
    return false;
  }
  return true;
}

bool EpollLoop::sendQueued(Client* client) {
  while (!client->output.empty()) {
    const ssize_t n = sendNow(client, client->output.view());
    if (n < 0) return false;
    if (n == 0) return true;  // the socket is full: its readiness to write brings the loop back
    client->output.consume(static_cast<std::size_t>(n));
  }
  return resume(client);
}

void EpollLoop::arrangeWait(Client* client) {
  uint32_t events = 0;
  switch (client->state) {
    case ConnectionState::Reading:
      events = EPOLLIN;
      if (!client->output.empty()) events |= EPOLLOUT;
      break;
    case ConnectionState::Writing:
    case ConnectionState::Finishing:
      events = EPOLLOUT;
      break;
    case ConnectionState::Draining:
      events = EPOLLIN;
      break;
    case ConnectionState::Closed:
      closeClient(client);
      return;
  }
  if (client->watched == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = client;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, client->fd.get(), &ev) != 0) {
    closeClient(client);
    return;
  }
  client->watched = static_cast<uint8_t>(events);
}

void EpollLoop::closeClient(Client* client) {
  freeClient(client);  // closing the descriptor takes it out of the epoll set too
}

}  // namespace peerlet::server
