#pragma once
// One event loop thread: its turns, the hand-off of accepted connections
// between loops, and the data path of every connection it serves (input
// through the protocol, replies out, and the state it moves to). Its
// Backend (backend.h) is how it waits, receives and sends; the loop
// decides what for.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/connection_protocol.h"
#include "http/limits.h"
#include "http/serve_mux.h"
#include "server/accept_backoff.h"
#include "server/accept_gate.h"
#include "server/backend.h"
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
  const Listener& listener;  // one socket of its group per loop
  const ServeMux& mux;
  AcceptBackoff& backoff;
  std::mutex& acceptTurn;  // taken for accepts while accepting fails: one at a time
  HeadBudget& heads;       // the bound on what unfinished requests hold, all loops together
  int stopFd;              // becomes readable when the server is to stop
};

// Whether a client is still there after a call that may close it. Once it
// is Closed its record may be freed already (at once on some backends), so
// the caller must not touch it again: the calls that return one are
// [[nodiscard]].
enum class Fate : uint8_t { Closed, Open };

class EventLoop {
 public:
  // The loop accepts from `listenerFd`, a socket of `shares.listener`.
  EventLoop(const LoopShares& shares, int listenerFd, std::unique_ptr<Backend> backend);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Sets up everything the loop needs to serve, on the thread that will run
  // it, before any loop runs. `group` holds every loop of the server, this
  // one included, for hand-offs.
  Error setUp(std::vector<EventLoop*> group);

  // Serves until `stopFd` is readable (empty result) or accepting fails for
  // good (the error); running short of descriptors or memory never ends it.
  // Every connection is closed as the loop goes.
  Error run();

  // Takes a connection accepted on another thread: the loop serves it from
  // its next turn on. Callable from any thread once setUp is done.
  void handOver(OwnedFd fd, const sockaddr_in6& peer);

 private:
  // The turns until the stop, or the error that ends them.
  Error serve();
  // How long the next wait may last: without bound while accepting; else
  // until a pause of the gate is over; not at all while connections wait
  // that the last round left.
  WaitLimit waitLimit() const;
  // The end of a turn: refuses requests over the budget, puts the listener
  // back once a pause is over, writes the turn's log lines, and goes on
  // accepting where the backend would not report the listener again.
  Error endTurn();
  // Unless the gate is paused, accepts up to a round's bound of waiting
  // connections and dispatch()es them; pauses accepting after a temporary
  // failure. Returns the error once accepting failed for good.
  Error acceptRound();
  // Pauses the gate and stops watching the listener for the delay.
  void pauseAccepting(int errnum);
  // Once the delay is over, watches the listener again and opens the gate;
  // true when it did just now.
  bool resumeAcceptingIfDue();
  // Accepts up to `bound` waiting connections (see AcceptGate::acceptInto)
  // and dispatch()es them, with the gate's result.
  int acceptWaiting(int bound);
  // Sends a freshly accepted connection to the loop that should serve it:
  // this one, unless another holds clearly fewer clients.
  void dispatch(OwnedFd fd, const sockaddr_in6& peer);
  // Adopts the connections other loops handed to this one.
  void adoptHandedOver();
  // Takes over a connection counted in load_ already: a record for it, the
  // backend's watch, and its first read.
  void adopt(Arrival arrival);
  // A record for a connection this loop adopts; nullptr, with the connection
  // closed, when there is no memory for one.
  Client* takeClient(Arrival& arrival);

  // What the backend reported of one connection.
  void onChannelEvent(Client* client, const BackendEvent& event);
  // Receives what the connection holds now, a few times at most, then
  // settles it.
  void readFrom(Client* client);
  // The calls below that return a Fate may close the client (see Fate).
  // Takes what one receive on `client` came to (see Received; kNothing is
  // not one). A failure settles the client as failed.
  [[nodiscard]] Fate onReceived(Client* client, const Received& got);
  // Takes `data` just received on `client`: parsed while reading (after any
  // bytes left over from earlier receives), kept while writing, discarded
  // while finishing or draining. `data` lies in the backend's receive buffer,
  // which it reuses once this returns, so what the client keeps of it is
  // copied into the client's own input buffer.
  [[nodiscard]] Fate takeInput(Client* client, std::string_view data);
  // A client's input as the protocol is fed it (see http::feedInput): bytes
  // just received, still in the backend's buffer, until a call leaves some of
  // them; those are copied into the client's own buffer, the input from then
  // on.
  class ClientInput {
   public:
    // What the client holds already.
    explicit ClientInput(ByteBuffer& held) : held_(held) {}
    // Bytes just received by a client that holds none.
    ClientInput(ByteBuffer& held, std::string_view received);
    std::string_view view() const { return inReceived_ ? received_ : held_.view(); }
    void consume(std::size_t n);

   private:
    ByteBuffer& held_;
    std::string_view received_;
    bool inReceived_ = false;
  };
  // Feeds `input` to the client's protocol and hands on its replies.
  [[nodiscard]] Fate feed(Client* client, ClientInput& input);
  // All replies are out: parses input held back while they were not.
  [[nodiscard]] Fate resume(Client* client);
  // Hands `replies` to the backend, or queues them behind what it has not
  // taken yet.
  [[nodiscard]] Fate deliver(Client* client, std::string_view replies);
  // Offers the queued replies to the backend again, once it reported room;
  // resumes parsing once every reply is out.
  [[nodiscard]] Fate sendQueued(Client* client);
  // How a step of input or output went.
  enum class Step : uint8_t { Done, Failed };
  // Moves the client to its next state after a step of input or output,
  // records what it holds of an unfinished request, then arranges what the
  // new state waits for.
  void settle(Client* client, Step step = Step::Done);
  void arrangeWait(Client* client);
  // Memory ran out while serving this client: it alone pays, with a 503 when
  // no reply of its is under way, and is closed.
  void dropForLackOfMemory(Client* client);
  // Ends the connection, freeing its record once the backend let it go.
  void close(Client* client);
  // Returns the record to the pool, closing its descriptor.
  void freeClient(Client* client);
  // Between events: refuses the largest requests of the process while their
  // bytes are over the budget and the largest are here.
  void refuseRequestsOverBudget();

  static std::size_t unsent(const Client* client) {
    return client->output.size() + client->channel.inFlight;
  }
  // Reading more now is of no use: the protocol parses no more input, or
  // more than kOutputHighWater of replies are unsent and input waits for them.
  static bool inputWaits(const Client* client) {
    return unsent(client) > http::kOutputHighWater || client->protocol.doneParsing();
  }

  // Before any reply leaves: the turn's log lines so far, so the line of every
  // answered request is in the log before its answer.
  struct FlushLogBeforeSends final : BeforeSends {
    void beforeSends() override;
  };

  int stopFd_;
  FlushLogBeforeSends flushLogBeforeSends_;
  ProtocolContext context_;
  ClientPool clients_;
  AcceptGate acceptGate_;
  bool acceptPending_ = false;  // the last round stopped at its bound: more may wait
  std::string out_;
  std::vector<EventLoop*> group_;
  ClientInbox inbox_;
  std::vector<Arrival> arrivals_;
  std::vector<Arrival> accepted_;  // by acceptWaiting, before they are dispatched
  std::atomic<int> load_{0};       // clients held or handed over to this loop; read by the others
  HeadLedger heads_;
  // Declared last, so it goes first: the loop's own destructor has closed
  // every connection by then, and the backend's kernel objects go after.
  std::unique_ptr<Backend> backend_;
};

}  // namespace peerlet::server
