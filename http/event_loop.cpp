/*
 * Spreads accepted connections over a group of loops and drives each through its states.
 * dispatch() picks the loop and adopts the connection or posts it to that loop's inbox; received()
 * routes bytes by state, and feed() runs them through the protocol and delivers the replies.
 * settle() derives the next state from the facts at hand, and release() undoes the load count.
 * Loops read each other's atomic load counters, while clients and scratch buffers are used without
 * a lock.
 */
#include "http/event_loop.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "http/limits.h"

namespace peerlet::http {

EventLoop::EventLoop(const Listener& listener, const ServeMux& mux, AcceptBackoff& backoff,
                     int stopFd)
    : listener_(listener), backoff_(backoff), stopFd_(stopFd), context_(mux) {}

Error EventLoop::prepare(std::vector<EventLoop*> group) {
  // dispatch() walks group_ without a lock, so it must be set before connections are dispatched.
  group_ = std::move(group);
  return inbox_.open();
}

bool EventLoop::isTemporaryAcceptError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// Errors of one incoming connection or one call, not of the listening socket: Linux also reports
// network errors already pending on the new socket through accept.
bool EventLoop::isConnectionAcceptError(int errnum) {
  switch (errnum) {
    case EINTR:
    case EAGAIN:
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

Error EventLoop::acceptError(int errnum) const {
  return systemError("accept tcp " + listener_.addressText + ": accept4", errnum);
}

void EventLoop::dispatch(lifecycle::OwnedFd fd, const sockaddr_in6& peer) {
  EventLoop* least = this;
  int leastLoad = load_.load(std::memory_order_relaxed);
  // With a least load of 8 the threshold below is 8 + 1 + 1 = 10: at 10 this loop keeps the
  // connection, at 11 it hands it over.
  const int mine = leastLoad;
  for (EventLoop* other : group_) {
    const int load = other->load_.load(std::memory_order_relaxed);
    if (load < leastLoad) {
      least = other;
      leastLoad = load;
    }
  }
  // A small imbalance costs less than the hand-off itself.
  EventLoop* destination = mine > leastLoad + 1 + leastLoad / 8 ? least : this;
  // Counted before the hand-off, so a connection still waiting in an inbox already weighs in the
  // next choice.
  destination->load_.fetch_add(1, std::memory_order_relaxed);
  if (destination == this) {
    adopt(Arrival{std::move(fd), peer});
  } else {
    destination->inbox_.post(Arrival{std::move(fd), peer});
  }
}

void EventLoop::adoptHandedOver() {
  inbox_.takeAll(arrivals_);
  for (Arrival& arrival : arrivals_) adopt(std::move(arrival));
  arrivals_.clear();
}

bool EventLoop::received(Client* client, std::string_view data, bool fromSharedBuffer) {
  switch (client->state) {
    case ConnectionState::Reading:
      return feed(client, data, fromSharedBuffer);
    case ConnectionState::Writing:
      // Arrived before receiving stopped: kept for when the replies are out.
      client->input.append(data);
      return true;
    case ConnectionState::Closing:
    case ConnectionState::Draining:
      client->drained += static_cast<uint32_t>(data.size());
      if (client->drained <= kLingerDiscardLimit) return true;
      settle(client, true);
      return false;
    case ConnectionState::Closed:
      return false;
  }
  return false;
}

bool EventLoop::feed(Client* client, std::string_view data, bool fromSharedBuffer) {
  for (;;) {
    out_.clear();
    const std::size_t used = client->protocol.consume(context_, client->peer, data, out_);
    if (fromSharedBuffer) {
      // The shared buffer is not the client's to keep, so the unparsed rest is copied.
      if (used < data.size()) client->input.append(data.substr(used));
    } else {
      client->input.consume(used);
    }
    if (!out_.empty() && !deliver(client, out_)) return false;
    // The protocol stopped for back-pressure: carry on if the kernel took it all.
    if (out_.size() < kOutputHighWater || unsent(client) > 0 || client->input.empty() ||
        client->protocol.closing()) {
      return true;
    }
    // The rest now lies in the client's own input, wherever this round's bytes came from.
    data = client->input.view();
    fromSharedBuffer = false;
  }
}

bool EventLoop::resume(Client* client) {
  if (client->input.empty() || client->protocol.closing() ||
      client->state == ConnectionState::Draining) {
    return true;
  }
  return feed(client, client->input.view(), false);
}

void EventLoop::settle(Client* client, bool failed) {
  ConnectionFacts facts;
  facts.failed = failed;
  facts.peerClosed = client->peerClosed;
  facts.protocolDone = client->protocol.closing();
  facts.unsent = unsent(client);
  facts.unreadInput = !client->input.empty() || client->protocol.midMessage();
  const ConnectionState previous = client->state;
  client->state = nextState(previous, facts);
  // Done only on entry: sends end of file but leaves the read side open, since closing a TCP
  // socket with unread input can reset the connection and lose the last reply.
  if (client->state == ConnectionState::Draining && previous != ConnectionState::Draining) {
    client->input.release();
    client->protocol.release(context_);
    // A peer that reset the connection meanwhile has nothing left to drain.
    if (::shutdown(client->fd.get(), SHUT_WR) != 0) client->state = ConnectionState::Closed;
  }
  enter(client);
}

void EventLoop::release(Client* client) {
  load_.fetch_sub(1, std::memory_order_relaxed);
  // Comes before the record is destroyed, while the protocol can still give back its parser.
  client->protocol.release(context_);
  clients_.release(client);
}

}  // namespace peerlet::http
