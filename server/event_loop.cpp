#include "server/event_loop.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <utility>

#include "http/input_feed.h"
#include "http/limits.h"
#include "http/out_of_memory_reply.h"
#include "log/service_log.h"
#include "server/limits.h"

namespace peerlet::server {

using http::HandedOn;
using http::kOutOfMemoryReply;
using http::kOutputHighWater;

namespace {

// Connections taken per accept round, so a flood of connections cannot
// starve the clients already held.
constexpr int kAcceptsPerRound = 64;

}  // namespace

EventLoop::ClientInput::ClientInput(ByteBuffer& held, std::string_view received)
    : held_(held), received_(received), inReceived_(true) {}

void EventLoop::ClientInput::consume(std::size_t n) {
  if (!inReceived_) {
    held_.consume(n);
    return;
  }
  if (n < received_.size()) held_.append(received_.substr(n));
  inReceived_ = false;
}

EventLoop::EventLoop(const LoopShares& shares, int listenerFd, std::unique_ptr<Backend> backend)
    : stopFd_(shares.stopFd),
      context_(shares.mux),
      acceptGate_(listenerFd, shares.listener.addressText, shares.backoff, shares.acceptTurn),
      heads_(shares.heads, [this] { inbox_.wake(); }),
      backend_(std::move(backend)) {}

EventLoop::~EventLoop() {
  // After the backend has waited out its operations (or never started
  // any): nothing of the kernel's still points into a record.
  clients_.forEachInUse([this](Client* client) { freeClient(client); });
}

void EventLoop::FlushLogBeforeSends::beforeSends() {
  log::flushBatch();
}

Error EventLoop::setUp(std::vector<EventLoop*> group) {
  group_ = std::move(group);
  if (Error err = inbox_.open()) return err;
  backend_->callBeforeSends(flushLogBeforeSends_);
  return backend_->setUp(stopFd_, inbox_.fd(), acceptGate_.listenerFd());
}

Error EventLoop::run() {
  // The request lines of a turn go to the log together, ahead of the turn's
  // first send (the backend calls flushLogBeforeSends_ for it); what a turn
  // logged without sending is written at its end.
  const log::BatchScope logBatch;
  Error err = serve();
  backend_->stop();
  return err;
}

Error EventLoop::serve() {
  BackendEvent event;
  for (;;) {
    if (Error err = backend_->wait(waitLimit())) return err;
    // The clock of the turn's replies and log lines.
    context_.now = static_cast<long>(::time(nullptr));
    while (backend_->next(event)) {
      switch (event.kind) {
        case BackendEvent::Kind::Stop:
          return {};
        case BackendEvent::Kind::Accept:
          // Reported while paused only if unwatching the listener failed:
          // then it accepts nothing.
          if (Error err = acceptRound()) return err;
          break;
        case BackendEvent::Kind::Inbox:
          adoptHandedOver();
          break;
        case BackendEvent::Kind::Channel: {
          Client* client = clientOf(event.channel);
          try {
            onChannelEvent(client, event);
          } catch (const std::bad_alloc&) {
            dropForLackOfMemory(client);
          }
          break;
        }
        case BackendEvent::Kind::Released:
          freeClient(clientOf(event.channel));
          break;
      }
    }
    if (Error err = endTurn()) return err;
  }
}

WaitLimit EventLoop::waitLimit() const {
  using Clock = AcceptGate::Clock;
  if (acceptPending_) return WaitLimit{false, std::nullopt};
  if (acceptGate_.accepting()) return WaitLimit{};
  const auto left =
      std::chrono::ceil<std::chrono::nanoseconds>(acceptGate_.resumeAt() - Clock::now());
  return WaitLimit{true, left.count() > 0 ? left : std::chrono::nanoseconds(0)};
}

Error EventLoop::endTurn() {
  refuseRequestsOverBudget();
  const bool resumed = resumeAcceptingIfDue();
  log::flushBatch();
  if (backend_->traits().acceptReadinessRepeats) return {};
  // What waited meanwhile may not wake the listener's set again.
  if (resumed) acceptPending_ = true;
  return acceptPending_ ? acceptRound() : Error{};
}

int EventLoop::acceptWaiting(int bound) {
  try {
    accepted_.reserve(static_cast<std::size_t>(bound));
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // out of memory, as accept4 itself can be: backed off
  }
  const int result = acceptGate_.acceptInto(accepted_, backend_->traits().acceptFlags, bound);
  for (Arrival& arrival : accepted_) dispatch(std::move(arrival.fd), arrival.peer);
  accepted_.clear();
  return result;
}

Error EventLoop::acceptRound() {
  // At the bound more may wait: a backend that reports the listener again
  // brings the loop back for them; else the loop looks at once.
  const bool repeats = backend_->traits().acceptReadinessRepeats;
  if (!repeats) acceptPending_ = false;
  if (!acceptGate_.accepting()) return {};
  const int err = acceptWaiting(kAcceptsPerRound);
  if (err == 0) {
    if (!repeats) acceptPending_ = true;
  } else if (err == EAGAIN) {
    // Drained.
  } else if (AcceptGate::isTemporaryAcceptError(err)) {
    pauseAccepting(err);
  } else {
    return acceptGate_.acceptError(err);
  }
  return {};
}

void EventLoop::pauseAccepting(int errnum) {
  acceptGate_.pause(errnum);
  // Unwatched, a waiting connection cannot wake the loop in vain during the
  // delay. Should that fail, the listener stays watched: the loop then wakes
  // for it and ignores it until the delay is over, which costs time, never
  // the service.
  backend_->unwatchListener();
}

bool EventLoop::resumeAcceptingIfDue() {
  const auto now = AcceptGate::Clock::now();
  if (!acceptGate_.due(now)) return false;
  if (!backend_->watchListener()) {
    // Out of memory for the watch: tried again shortly.
    acceptGate_.resumeLater(now + kRetryDelay);
    return false;
  }
  acceptGate_.resume();
  return true;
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
  if (destination != this) {
    destination->handOver(std::move(fd), peer);
    return;
  }
  load_.fetch_add(1, std::memory_order_relaxed);
  adopt(Arrival{std::move(fd), peer});
}

void EventLoop::handOver(OwnedFd fd, const sockaddr_in6& peer) {
  load_.fetch_add(1, std::memory_order_relaxed);
  try {
    inbox_.post(Arrival{std::move(fd), peer});
  } catch (const std::bad_alloc&) {
    // The connection is closed with its descriptor's owner, here.
    load_.fetch_sub(1, std::memory_order_relaxed);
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
  if (client == nullptr) return;
  if (!backend_->open(client->channel)) {
    freeClient(client);  // out of kernel memory for this one; the others go on
    return;
  }
  // A client that connects to ask usually has its request queued by now:
  // serve it at once, without a round through the wait.
  try {
    readFrom(client);
  } catch (const std::bad_alloc&) {
    dropForLackOfMemory(client);
  }
}

void EventLoop::adoptHandedOver() {
  inbox_.takeAll(arrivals_);
  for (Arrival& arrival : arrivals_) adopt(std::move(arrival));
  arrivals_.clear();
}

void EventLoop::onChannelEvent(Client* client, const BackendEvent& event) {
  if (event.writable && sendQueued(client) == Fate::Closed) return;
  if (event.readable) {
    readFrom(client);
    return;
  }
  const Received& got = event.received;
  if (got.n != Received::kNothing && onReceived(client, got) == Fate::Closed) {
    return;
  }
  settle(client, event.failed ? Step::Failed : Step::Done);
}

void EventLoop::readFrom(Client* client) {
  const BackendTraits& traits = backend_->traits();
  for (int round = 0; round < traits.receivesPerWake; ++round) {
    const Received got = backend_->receiveNow(client->channel);
    if (got.n == Received::kNothing) break;
    if (onReceived(client, got) == Fate::Closed) return;
    if (got.n == 0) break;
    if (client->state == ConnectionState::Draining) continue;
    if (static_cast<std::size_t>(got.n) < traits.receiveChunk || inputWaits(client)) break;
  }
  settle(client);
}

Fate EventLoop::onReceived(Client* client, const Received& got) {
  if (got.n > 0)
    return takeInput(client, std::string_view(got.data, static_cast<std::size_t>(got.n)));
  if (got.n == 0) {
    client->peerClosed = true;
    return Fate::Open;
  }
  settle(client, Step::Failed);
  return Fate::Closed;
}

Fate EventLoop::takeInput(Client* client, std::string_view data) {
  switch (client->state) {
    case ConnectionState::Reading: {
      // Bytes left over from earlier receives come first; only then is a copy made.
      if (client->input.empty() && !client->protocol.doneParsing()) {
        ClientInput input(client->input, data);
        return feed(client, input);
      }
      client->input.append(data);
      ClientInput input(client->input);
      return feed(client, input);
    }
    case ConnectionState::Writing:
      // Arrived before receiving stopped: kept for when the replies are out.
      client->input.append(data);
      return Fate::Open;
    case ConnectionState::Finishing:
    case ConnectionState::Draining:
      client->drained += static_cast<uint32_t>(data.size());
      if (client->drained <= kLingerDiscardLimit) return Fate::Open;
      settle(client, Step::Failed);
      return Fate::Closed;
    case ConnectionState::Closed:
      return Fate::Closed;
  }
  return Fate::Closed;
}

Fate EventLoop::feed(Client* client, ClientInput& input) {
  const sockaddr_in6 peer = client->peer();
  const HandedOn handed =
      http::feedInput(client->protocol, context_, peer, input, out_, [&](std::string_view replies) {
        if (deliver(client, replies) == Fate::Closed) return HandedOn::Closed;
        return unsent(client) > 0 ? HandedOn::Queued : HandedOn::AllOut;
      });
  return handed == HandedOn::Closed ? Fate::Closed : Fate::Open;
}

Fate EventLoop::deliver(Client* client, std::string_view replies) {
  if (!client->output.empty()) {
    client->output.append(replies);
    return Fate::Open;
  }
  const ssize_t n =
      backend_->send(client->channel, replies, {.last = client->protocol.doneParsing()});
  if (n < 0) {
    settle(client, Step::Failed);
    return Fate::Closed;
  }
  const auto taken = static_cast<std::size_t>(n);
  if (taken == replies.size()) return Fate::Open;
  try {
    client->output.append(replies.substr(taken));
  } catch (const std::bad_alloc&) {
    settle(client, Step::Failed);  // part of a reply may be out: no other reply may follow it
    return Fate::Closed;
  }
  return Fate::Open;
}

Fate EventLoop::sendQueued(Client* client) {
  while (!client->output.empty()) {
    const ssize_t n = backend_->send(client->channel, client->output.view(),
                                     {.last = client->protocol.doneParsing(), .queued = true});
    if (n < 0) {
      settle(client, Step::Failed);
      return Fate::Closed;
    }
    if (n == 0) return Fate::Open;  // no room: the backend reports it once there is
    client->output.consume(static_cast<std::size_t>(n));
  }
  if (client->channel.inFlight > 0) return Fate::Open;  // reported once it is out
  return resume(client);
}

Fate EventLoop::resume(Client* client) {
  if (client->input.empty() || client->protocol.doneParsing() ||
      client->state == ConnectionState::Draining) {
    return Fate::Open;
  }
  ClientInput input(client->input);
  return feed(client, input);
}

void EventLoop::settle(Client* client, Step step) {
  ConnectionFacts facts;
  facts.failed = step == Step::Failed;
  facts.peerClosed = client->peerClosed;
  facts.doneParsing = client->protocol.doneParsing();
  facts.unsent = unsent(client);
  facts.unreadInput = !client->input.empty() || client->protocol.midMessage();
  const ConnectionState previous = client->state;
  client->state = nextState(previous, facts);
  if (client->state == ConnectionState::Draining && previous != ConnectionState::Draining) {
    client->input.clearAndFree();
    client->protocol.returnParser(context_);
    // A peer that reset the connection meanwhile has nothing left to drain.
    if (!backend_->shutdownWrite(client->channel)) client->state = ConnectionState::Closed;
  }
  const std::size_t held = client->state == ConnectionState::Closed
                               ? 0
                               : client->input.size() + client->protocol.heldBytes();
  heads_.update(client->headAccount, held);
  arrangeWait(client);
}

void EventLoop::arrangeWait(Client* client) {
  Await what = Await::Input;
  switch (client->state) {
    case ConnectionState::Reading:
      what = client->output.empty() ? Await::Input : Await::InputAndRoom;
      break;
    case ConnectionState::Writing:
      what = Await::Room;
      break;
    case ConnectionState::Finishing:
      what = Await::LastRoom;  // what still arrives is counted and discarded
      break;
    case ConnectionState::Draining:
      what = Await::Input;
      break;
    case ConnectionState::Closed:
      close(client);
      return;
  }
  if (!backend_->await(client->channel, what)) close(client);
}

void EventLoop::close(Client* client) {
  client->state = ConnectionState::Closed;
  if (backend_->close(client->channel)) freeClient(client);
}

void EventLoop::refuseRequestsOverBudget() {
  while (HeadAccount* account = heads_.nextToRefuse()) {
    Client* client = clientOf(account);
    try {
      out_.clear();
      client->protocol.refuseOverBudget(context_, out_);
      client->input.clearAndFree();
      if (!out_.empty() && deliver(client, out_) == Fate::Closed) continue;
      settle(client);  // counts it as holding nothing now
    } catch (const std::bad_alloc&) {
      dropForLackOfMemory(client);
    }
  }
}

void EventLoop::dropForLackOfMemory(Client* client) {
  if (client->state == ConnectionState::Closed) return;
  if (unsent(client) == 0 && client->state != ConnectionState::Draining) {
    // Best effort, and fixed text: sending it needs no allocation.
    backend_->sendAside(client->channel, kOutOfMemoryReply);
  }
  settle(client, Step::Failed);
}

void EventLoop::freeClient(Client* client) {
  heads_.update(client->headAccount, 0);
  load_.fetch_sub(1, std::memory_order_relaxed);
  client->protocol.returnParser(context_);
  clients_.release(client);
}

}  // namespace peerlet::server
