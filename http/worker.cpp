#include "http/worker.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "http/limits.h"
#include "http/out_of_memory_reply.h"
#include "http/peer_address.h"
#include "log/service_log.h"

namespace peerlet::http {
namespace {

using Clock = AcceptBackoff::Clock;

// Tags in epoll's user data for the two descriptors that are not clients.
char listenTag;
char stopTag;
char inboxTag;

constexpr int kMaxEvents = 256;
// Receive calls per readiness event, so one busy client cannot starve the rest.
constexpr int kReadsPerEvent = 8;

bool isTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Errors of one pending connection that accept(2) reports in its place: the
// connection is gone, the listener is fine.
bool isConnectionAcceptError(int err) {
  switch (err) {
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

}  // namespace

Worker::Worker(const Listener& listener, const ServeMux& mux, AcceptBackoff& backoff, int stopFd)
    : listener_(listener),
      backoff_(backoff),
      stopFd_(stopFd),
      context_(mux),
      readBuffer_(new char[kReadChunk]),
      heads_(HeadBudget::forProcess(), [this] {
        const uint64_t one = 1;
        // Fails only when the counter would overflow, and then it is readable anyway.
        [[maybe_unused]] const ssize_t n = ::write(inbox_.fd(), &one, sizeof one);
      }) {}

Worker::~Worker() {
  clients_.forEachInUse([this](Client* c) { closeClient(c); });
  if (epollFd_ >= 0) ::close(epollFd_);
}

Error Worker::prepare(std::vector<Worker*> group) {
  group_ = std::move(group);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return systemError("epoll_create1", errno);
  if (Error err = inbox_.open()) return err;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &stopTag;
  if (stopFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  ev.data.ptr = &inboxTag;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, inbox_.fd(), &ev) != 0) {
    return systemError("epoll_ctl", errno);
  }
  if (!watchListener()) return systemError("epoll_ctl", errno);
  return {};
}

bool Worker::watchListener() {
  // Every worker waits on the one listening socket; EPOLLEXCLUSIVE wakes one
  // idle worker per connection instead of all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenTag;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listener_.fd, &ev) == 0;
}

Error Worker::acceptError(int errnum) const {
  return systemError("accept tcp " + listener_.addressText + ": accept4", errnum);
}

Error Worker::run() {
  // The request lines of a turn go to the log together, ahead of the turn's
  // first send; what a turn logged without sending is written at its end.
  const log::BatchScope logBatch;
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events, kMaxEvents, waitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("epoll_wait", errno);
    }
    context_.now = static_cast<long>(::time(nullptr));
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &stopTag) return {};
      if (tag == &listenTag) {
        if (Error err = acceptClients()) return err;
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
    refuseRequestsOverBudget();
    resumeAcceptingIfDue();
    log::flushBatch();
  }
}

int Worker::waitTimeoutMs() const {
  if (accepting_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(resumeAt_ - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Error Worker::acceptClients() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    const AcceptBackoff::Ticket ticket = backoff_.beginAttempt();
    const int fd = ::accept4(listener_.fd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      if (isConnectionAcceptError(err)) continue;
      if (isTemporaryAcceptError(err)) return pauseAccepting(err);
      return acceptError(err);
    }
    backoff_.succeeded(ticket);
    const Arrival arrival{fd, toPeerAddress(reinterpret_cast<const sockaddr*>(&address))};
    Worker* destination = destinationForNewClient();
    destination->load_.fetch_add(1, std::memory_order_relaxed);
    if (destination == this) {
      adopt(arrival);
      continue;
    }
    try {
      destination->inbox_.post(arrival);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      destination->load_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return {};
}

Worker* Worker::destinationForNewClient() {
  Worker* least = this;
  int leastLoad = load_.load(std::memory_order_relaxed);
  const int mine = leastLoad;
  for (Worker* other : group_) {
    const int load = other->load_.load(std::memory_order_relaxed);
    if (load < leastLoad) {
      least = other;
      leastLoad = load;
    }
  }
  // A small imbalance costs less than the hand-off itself.
  return mine > leastLoad + 1 + leastLoad / 8 ? least : this;
}

void Worker::adoptHandedOver() {
  inbox_.takeAll(arrivals_);
  for (const Arrival& arrival : arrivals_) adopt(arrival);
  arrivals_.clear();
}

void Worker::adopt(const Arrival& arrival) {
  Client* client = nullptr;
  try {
    client = clients_.acquire(arrival.fd);
  } catch (const std::bad_alloc&) {
    ::close(arrival.fd);
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  client->peer = arrival.peer;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = client;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, arrival.fd, &ev) != 0) {
    closeClient(client);  // out of kernel memory for this one; the others go on
    return;
  }
  client->interest = EPOLLIN;
  // A client that connects to ask usually has its request queued by now:
  // serve it without a round through epoll_wait.
  try {
    readFrom(client);
  } catch (const std::bad_alloc&) {
    dropForLackOfMemory(client);
  }
}

Error Worker::pauseAccepting(int errnum) {
  resumeAt_ = backoff_.failed(Clock::now(), acceptError(errnum).text);
  // Level-triggered readiness would report the waiting connection at once
  // again; stop watching the socket until the delay has passed.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listener_.fd, nullptr) != 0) {
    return systemError("epoll_ctl", errno);
  }
  accepting_ = false;
  return {};
}

void Worker::resumeAcceptingIfDue() {
  if (accepting_ || Clock::now() < resumeAt_) return;
  if (watchListener()) accepting_ = true;
}

void Worker::onEvent(Client* client, uint32_t events) {
  if ((events & EPOLLOUT) && !send(client)) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    // Reading reports end of file or the error itself.
    if (client->interest & EPOLLIN) {
      readFrom(client);
      return;
    }
    if (events & (EPOLLHUP | EPOLLERR)) {
      closeClient(client);
      return;
    }
  }
  afterIO(client);
}

void Worker::readFrom(Client* client) {
  char* const buffer = readBuffer_.get();
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t n = ::recv(client->fd, buffer, kReadChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeClient(client);
      return;
    }
    if (n == 0) {
      client->peerClosed = true;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (client->lingering) {
      client->lingerDiscarded += static_cast<uint32_t>(got);
      if (client->lingerDiscarded > kLingerDiscardLimit) {
        closeClient(client);
        return;
      }
      continue;
    }
    // Bytes left over from earlier reads come first; only then is a copy made.
    const bool shared = client->input.empty();
    if (!shared) client->input.append(std::string_view(buffer, got));
    const std::string_view data = shared ? std::string_view(buffer, got) : client->input.view();
    if (!process(client, data, shared)) return;
    if (got < kReadChunk || client->output.size() > kOutputHighWater ||
        client->protocol.closing()) {
      break;
    }
  }
  afterIO(client);
}

bool Worker::process(Client* client, std::string_view data, bool fromSharedBuffer) {
  for (;;) {
    out_.clear();
    const std::size_t used = client->protocol.consume(context_, client->peer, data, out_);
    if (fromSharedBuffer) {
      if (used < data.size()) client->input.append(data.substr(used));
    } else {
      client->input.consume(used);
    }
    if (!out_.empty()) {
      if (client->output.empty()) {
        log::flushBatch();  // a request's log line goes out before its reply
        const ssize_t n = ::send(client->fd, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          closeClient(client);
          return false;
        }
        const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        try {
          if (sent < out_.size()) client->output.append(std::string_view(out_).substr(sent));
        } catch (const std::bad_alloc&) {
          closeClient(client);  // part of a reply is out: no other reply may follow it
          return false;
        }
      } else {
        client->output.append(out_);
      }
    }
    // The protocol stopped for back-pressure: carry on if the socket took it all.
    if (out_.size() < kOutputHighWater || !client->output.empty() || client->input.empty() ||
        client->protocol.closing()) {
      return true;
    }
    data = client->input.view();
    fromSharedBuffer = false;
  }
}

bool Worker::send(Client* client) {
  log::flushBatch();  // a request's log line goes out before its reply
  while (!client->output.empty()) {
    const ssize_t n =
        ::send(client->fd, client->output.data(), client->output.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      closeClient(client);
      return false;
    }
    client->output.consume(static_cast<std::size_t>(n));
  }
  // Drained: input held back by back-pressure can be parsed now.
  if (!client->input.empty() && !client->protocol.closing() && !client->lingering) {
    return process(client, client->input.view(), false);
  }
  return true;
}

// Settles what the client waits for next: more input, the socket draining,
// or its end.
void Worker::afterIO(Client* client) {
  noteHeldRequest(client);
  if (client->lingering) {
    if (client->peerClosed) closeClient(client);
    return;
  }
  const bool ending = client->protocol.closing() || client->peerClosed;
  if (ending) {
    if (client->output.empty()) {
      finish(client);
    } else {
      setInterest(client, EPOLLOUT);
    }
    return;
  }
  uint32_t events = 0;
  if (client->output.size() <= kOutputHighWater) events |= EPOLLIN;
  if (!client->output.empty()) events |= EPOLLOUT;
  setInterest(client, events);
}

// All replies are out. A client that may still be sending (its request was
// refused mid-stream) gets a half-close and its further input is discarded,
// so it reads our reply instead of a connection reset.
void Worker::finish(Client* client) {
  const bool unreadInput = !client->input.empty() || client->protocol.midMessage();
  if (client->peerClosed || !unreadInput) {
    closeClient(client);
    return;
  }
  ::shutdown(client->fd, SHUT_WR);
  client->lingering = true;
  client->input.release();
  client->protocol.release(context_);
  noteHeldRequest(client);
  setInterest(client, EPOLLIN);
}

void Worker::setInterest(Client* client, uint32_t events) {
  if (client->interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = client;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, client->fd, &ev) != 0) {
    closeClient(client);
    return;
  }
  client->interest = events;
}

void Worker::closeClient(Client* client) {
  heads_.update(client->protocol.headAccount(), 0, client);
  ::close(client->fd);
  load_.fetch_sub(1, std::memory_order_relaxed);
  client->protocol.release(context_);
  clients_.release(client);
}

void Worker::noteHeldRequest(Client* client) {
  heads_.update(client->protocol.headAccount(), client->input.size() + client->protocol.heldBytes(),
                client);
}

void Worker::refuseRequestsOverBudget() {
  while (HeadAccount* head = heads_.nextToRefuse()) {
    Client* client = static_cast<Client*>(head->owner);
    try {
      out_.clear();
      client->protocol.refuseOverBudget(context_, out_);
      client->input.release();
      client->output.append(out_);
      afterIO(client);  // counts it as holding nothing now, and sends the refusal
    } catch (const std::bad_alloc&) {
      dropForLackOfMemory(client);
    }
  }
}

void Worker::dropForLackOfMemory(Client* client) {
  if (client->output.empty() && !client->lingering) {
    [[maybe_unused]] const ssize_t n =
        ::send(client->fd, kOutOfMemoryReply.data(), kOutOfMemoryReply.size(), MSG_NOSIGNAL);
  }
  closeClient(client);
}

}  // namespace peerlet::http
