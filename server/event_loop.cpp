#include "server/event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <utility>

#include "http/limits.h"
#include "http/out_of_memory_reply.h"
#include "log/service_log.h"
#include "server/limits.h"

namespace peerlet::server {

using http::kOutOfMemoryReply;
using http::kOutputHighWater;

EventLoop::EventLoop(const LoopShares& shares)
    : stopFd_(shares.stopFd),
      context_(shares.mux),
      acceptGate_(shares.listener, shares.backoff, shares.acceptTurn),
      heads_(shares.heads, [this] { inbox_.wake(); }) {}

Error EventLoop::setUp(std::vector<EventLoop*> group) {
  group_ = std::move(group);
  return inbox_.open();
}

int EventLoop::acceptWaiting(int flags, int bound) {
  try {
    accepted_.reserve(static_cast<std::size_t>(bound));
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // out of memory, as accept4 itself can be: backed off
  }
  const int result = acceptGate_.acceptInto(accepted_, flags, bound);
  for (Arrival& arrival : accepted_) dispatch(std::move(arrival.fd), arrival.peer);
  accepted_.clear();
  return result;
}

Error EventLoop::acceptRound(int flags, int bound, bool& atBound) {
  atBound = false;
  if (!acceptGate_.accepting()) return {};
  const int err = acceptWaiting(flags, bound);
  if (err == 0) {
    atBound = true;
  } else if (err == EAGAIN) {
    // Drained, or another loop is taking them.
  } else if (AcceptGate::isTemporaryAcceptError(err)) {
    acceptGate_.pause(err);
  } else {
    return acceptGate_.acceptError(err);
  }
  return {};
}

std::optional<std::chrono::nanoseconds> EventLoop::waitLimit(bool retrySoon) const {
  using Clock = AcceptGate::Clock;
  const bool accepting = acceptGate_.accepting();
  if (accepting && !retrySoon) return std::nullopt;
  const Clock::time_point soon = Clock::now() + kRetryDelay;
  const Clock::time_point resumeAt = acceptGate_.resumeAt();
  const Clock::time_point wake = accepting || (retrySoon && soon < resumeAt) ? soon : resumeAt;
  const auto left = std::chrono::ceil<std::chrono::nanoseconds>(wake - Clock::now());
  return left.count() > 0 ? left : std::chrono::nanoseconds(0);
}

void EventLoop::beginTurn() {
  context_.now = static_cast<long>(::time(nullptr));
}

bool EventLoop::endTurn() {
  refuseRequestsOverBudget();
  const bool resumed = acceptGate_.resumeIfDue();
  log::flushBatch();
  return resumed;
}

void EventLoop::dispatch(OwnedFd fd, const sockaddr_in6& peer) {
  EventLoop* least = this;
  int leastLoad = load_.load(std::memory_order_relaxed);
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
  destination->load_.fetch_add(1, std::memory_order_relaxed);
  if (destination == this) {
    adopt(Arrival{std::move(fd), peer});
    return;
  }
  try {
    destination->inbox_.post(Arrival{std::move(fd), peer});
  } catch (const std::bad_alloc&) {
    // The connection is closed with its descriptor's owner, here.
    destination->load_.fetch_sub(1, std::memory_order_relaxed);
  }
}

Client* EventLoop::takeClient(Arrival& arrival) {
  try {
    Client* client = clients_.acquire(std::move(arrival.fd));
    client->setPeer(arrival.peer);
    return client;
  } catch (const std::bad_alloc&) {
    load_.fetch_sub(1, std::memory_order_relaxed);  // the descriptor closed as its owner went
    return nullptr;
  }
}

void EventLoop::adopt(Arrival arrival) {
  Client* client = takeClient(arrival);
  if (client == nullptr || !watch(client)) return;
  // A client that connects to ask usually has its request queued by now:
  // serve it at once, without a round through the wait.
  try {
    readFirst(client);
  } catch (const std::bad_alloc&) {
    dropForLackOfMemory(client);
  }
}

void EventLoop::adoptHandedOver() {
  inbox_.takeAll(arrivals_);
  for (Arrival& arrival : arrivals_) adopt(std::move(arrival));
  arrivals_.clear();
}

bool EventLoop::received(Client* client, std::string_view data) {
  switch (client->state) {
    case ConnectionState::Reading:
      // Bytes left over from earlier receives come first; only then is a copy made.
      if (client->input.empty()) return feed(client, data, true);
      client->input.append(data);
      return feed(client, client->input.view(), false);
    case ConnectionState::Writing:
      // Arrived before receiving stopped: kept for when the replies are out.
      client->input.append(data);
      return true;
    case ConnectionState::Finishing:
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
  const sockaddr_in6 peer = client->peer();
  for (;;) {
    out_.clear();
    const std::size_t used = client->protocol.consume(context_, peer, data, out_);
    if (fromSharedBuffer) {
      if (used < data.size()) client->input.append(data.substr(used));
    } else {
      client->input.consume(used);
    }
    if (!out_.empty() && !deliver(client, out_)) return false;
    // The protocol stopped for back-pressure: carry on if the kernel took it all.
    if (out_.size() < kOutputHighWater || unsent(client) > 0 || client->input.empty() ||
        client->protocol.doneParsing()) {
      return true;
    }
    data = client->input.view();
    fromSharedBuffer = false;
  }
}

bool EventLoop::resume(Client* client) {
  if (client->input.empty() || client->protocol.doneParsing() ||
      client->state == ConnectionState::Draining) {
    return true;
  }
  return feed(client, client->input.view(), false);
}

void EventLoop::settle(Client* client, bool failed) {
  ConnectionFacts facts;
  facts.failed = failed;
  facts.peerClosed = client->peerClosed;
  facts.protocolDone = client->protocol.doneParsing();
  facts.unsent = unsent(client);
  facts.unreadInput = !client->input.empty() || client->protocol.midMessage();
  const ConnectionState previous = client->state;
  client->state = nextState(previous, facts);
  if (client->state == ConnectionState::Draining && previous != ConnectionState::Draining) {
    client->input.clearAndFree();
    client->protocol.returnParser(context_);
    // A peer that reset the connection meanwhile has nothing left to drain.
    if (::shutdown(client->fd.get(), SHUT_WR) != 0) client->state = ConnectionState::Closed;
  }
  const std::size_t held = client->state == ConnectionState::Closed
                               ? 0
                               : client->input.size() + client->protocol.heldBytes();
  heads_.update(client->headAccount, held, client);
  arrangeWait(client);
}

void EventLoop::refuseRequestsOverBudget() {
  while (void* owner = heads_.nextToRefuse()) {
    Client* client = static_cast<Client*>(owner);
    try {
      out_.clear();
      client->protocol.refuseOverBudget(context_, out_);
      client->input.clearAndFree();
      if (!out_.empty() && !deliver(client, out_)) continue;
      settle(client);  // counts it as holding nothing now
    } catch (const std::bad_alloc&) {
      dropForLackOfMemory(client);
    }
  }
}

ssize_t EventLoop::sendNow(Client* client, std::string_view bytes) {
  log::flushBatch();
  // A connection's last reply is held back for the end of stream that the
  // close (or shutdown) right after it adds, so both leave in one segment:
  // the client reads the reply and the end together, and the server, having
  // ended first, keeps the TIME_WAIT. A reply the socket takes only in part
  // is pushed by the send of its rest.
  const int more = client->protocol.doneParsing() ? MSG_MORE : 0;
  const ssize_t n =
      ::send(client->fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL | more);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  settle(client, true);
  return -1;
}

void EventLoop::dropForLackOfMemory(Client* client) {
  if (client->state == ConnectionState::Closed) return;
  if (unsent(client) == 0 && client->state != ConnectionState::Draining) {
    // Best effort, and fixed text: sending it needs no allocation.
    [[maybe_unused]] const ssize_t n =
        ::send(client->fd.get(), kOutOfMemoryReply.data(), kOutOfMemoryReply.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  settle(client, true);
}

void EventLoop::freeAllClients() {
  clients_.forEachInUse([this](Client* client) { freeClient(client); });
}

void EventLoop::freeClient(Client* client) {
  heads_.update(client->headAccount, 0, client);
  load_.fetch_sub(1, std::memory_order_relaxed);
  client->protocol.returnParser(context_);
  clients_.release(client);
}

}  // namespace peerlet::server
