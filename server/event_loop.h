#pragma once
// What both event loop backends share: the hand-off of accepted connections
// between loops, and the data path of one connection (input through the
// protocol, replies out, and the state it moves to). A backend (epoll_loop,
// uring_loop) owns the kernel interface: how bytes arrive and leave, and what
// each connection state waits for.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/connection_protocol.h"
#include "http/limits.h"
#include "http/serve_mux.h"
#include "server/accept_backoff.h"
#include "server/accept_gate.h"
#include "server/client.h"
#include "server/client_inbox.h"
#include "server/client_pool.h"
#include "server/head_budget.h"
#include "server/listener.h"

namespace peerlet::server {

using http::ProtocolContext;
using http::ServeMux;

// What every loop of one server shares.
struct LoopShares {
  const Listener& listener;
  const ServeMux& mux;
  AcceptBackoff& backoff;
  std::mutex& acceptTurn;  // held by the loop accepting: one accepts at a time
  HeadBudget& heads;       // the bound on what unfinished requests hold, all loops together
  int stopFd;              // becomes readable when the server is to stop
};

class EventLoop {
 public:
  explicit EventLoop(const LoopShares& shares);
  virtual ~EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Sets up everything the loop needs to serve, on the thread that will run
  // it, before any loop runs. `group` holds every loop of the server, this
  // one included, for hand-offs.
  virtual Error setUp(std::vector<EventLoop*> group);

  // Serves until `stopFd` is readable (empty result) or accepting fails for
  // good (the error); running short of descriptors or memory never ends it.
  // Every connection is closed on the way out.
  virtual Error run() = 0;

 protected:
  // What the loop asks of its backend.

  // Starts watching a newly adopted client; false once it is closed.
  virtual bool watch(Client* client) = 0;
  // The first read of a newly adopted client, outside the wait.
  virtual void readFirst(Client* client) = 0;
  // Hands `replies` to the kernel, or queues them behind what is not taken
  // yet. Returns false once the client is closed.
  virtual bool deliver(Client* client, const std::string& replies) = 0;
  // Arranges what `client`'s new state waits for; Closed ends it.
  virtual void arrangeWait(Client* client) = 0;

  // What a backend may call; the loop's state stays its own.

  int stopFd() const { return stopFd_; }
  int inboxFd() const { return inbox_.fd(); }
  // The listener's gate, for the backend to name the set it watches.
  AcceptGate& acceptGate() { return acceptGate_; }

  // How long the next wait may last: without bound (nullopt) while accepting,
  // unless `retrySoon`; else until a pause of the gate is over, and at most
  // kRetryDelay when `retrySoon` (a step waits to be tried again).
  std::optional<std::chrono::nanoseconds> waitLimit(bool retrySoon) const;
  // The start of a turn, once a wait is over: the clock of its replies and
  // log lines.
  void beginTurn();
  // The end of a turn: refuses requests over the budget, puts the listener
  // back once a pause is over, and writes the turn's log lines. True when
  // accepting resumed just now.
  bool endTurn();

  // Unless the gate is paused, accepts up to `bound` waiting connections (see
  // AcceptGate::acceptInto, with `flags`) and dispatch()es them; pauses the
  // gate after a temporary failure. `atBound` tells whether it stopped at the
  // bound, so more may wait. Returns the error once accepting failed for good.
  Error acceptRound(int flags, int bound, bool& atBound);
  // Adopts the connections other loops handed to this one.
  void adoptHandedOver();

  // Takes what one receive on `client` came to: `n` > 0 bytes at `data`
  // (see received()), 0 for the end of stream, or below 0 for a failure, which
  // settles the client as failed. Returns false once the client is closed.
  bool takeReceived(Client* client, ssize_t n, const char* data) {
    if (n > 0) return received(client, std::string_view(data, static_cast<std::size_t>(n)));
    if (n == 0) {
      client->peerClosed = true;
      return true;
    }
    settle(client, true);
    return false;
  }
  // All replies are out: parses input held back while they were not.
  // Returns false once the client is closed.
  bool resume(Client* client);
  // Moves the client to its next state after a step of input or output
  // (`failed`: the step failed), records what it holds of an unfinished
  // request, then lets the backend arrange the wait.
  void settle(Client* client, bool failed = false);
  // Memory ran out while serving this client: it alone pays, with a 503 when
  // no reply of its is under way, and is closed.
  void dropForLackOfMemory(Client* client);
  // Closes the connection and returns the record to the pool.
  void freeClient(Client* client);
  // Frees every client the loop holds.
  void freeAllClients();

  // Sends as much of `bytes` as the socket takes now, after the log lines
  // of the turn so far (a request's line goes out before its reply). Returns
  // how many bytes went, or -1 once the send failed and the client is closed.
  ssize_t sendNow(Client* client, std::string_view bytes);

  static std::size_t unsent(const Client* client) {
    return client->output.size() + client->inFlight;
  }
  // The protocol parses no more input: the replies queued end with the
  // connection's last.
  static bool parsesNoMore(const Client* client) { return client->protocol.doneParsing(); }
  // Reading more now is of no use: the protocol parses no more input, or
  // more than kOutputHighWater of replies are unsent and input waits for them.
  static bool inputWaits(const Client* client) {
    return unsent(client) > http::kOutputHighWater || parsesNoMore(client);
  }

 private:
  // Sends a freshly accepted connection to the loop that should serve it:
  // this one, unless another holds clearly fewer clients.
  void dispatch(OwnedFd fd, const sockaddr_in6& peer);
  // Takes over a connection counted in load_ already: a record for it, the
  // backend's watch, and its first read.
  void adopt(Arrival arrival);
  // A record for a connection this loop adopts; nullptr, with the connection
  // closed, when there is no memory for one.
  Client* takeClient(Arrival& arrival);
  // Accepts up to `bound` waiting connections (see AcceptGate::acceptInto)
  // and dispatch()es them, with the gate's result.
  int acceptWaiting(int flags, int bound);

  // Takes `data` just received on `client`: parsed while reading (after any
  // bytes left over from earlier receives), kept while writing, discarded
  // while finishing or draining. `data` lies in the backend's receive buffer,
  // which it reuses once this returns, so what the client keeps of it is
  // copied into the client's own input buffer. Returns false once the client
  // is closed.
  bool received(Client* client, std::string_view data);
  bool feed(Client* client, std::string_view data, bool fromSharedBuffer);
  // Between events: refuses the largest requests of the process while their
  // bytes are over the budget and the largest are here.
  void refuseRequestsOverBudget();

  int stopFd_;
  ProtocolContext context_;
  ClientPool clients_;
  AcceptGate acceptGate_;
  std::string out_;
  std::vector<EventLoop*> group_;
  ClientInbox inbox_;
  std::vector<Arrival> arrivals_;
  std::vector<Arrival> accepted_;  // by acceptWaiting, before they are dispatched
  std::atomic<int> load_{0};       // clients held or handed over to this loop; read by the others
  HeadLedger heads_;
};

}  // namespace peerlet::server
