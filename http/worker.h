#pragma once
// One event loop thread: it accepts from the shared listening socket and
// serves its own clients, start to end, with level-triggered epoll.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/accept_backoff.h"
#include "http/client.h"
#include "http/client_inbox.h"
#include "http/client_pool.h"
#include "http/connection_protocol.h"
#include "http/head_budget.h"
#include "http/listener.h"
#include "http/serve_mux.h"

namespace peerlet::http {

class Worker {
 public:
  // `stopFd` becomes readable when the server is to stop (tests only).
  Worker(const Listener& listener, const ServeMux& mux, AcceptBackoff& backoff, int stopFd);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sets up the loop's descriptors; called before any loop runs. `group`
  // holds every loop of the server, this one included, for hand-offs.
  Error prepare(std::vector<Worker*> group);

  // Serves until `stopFd` is readable (empty result) or accepting fails for
  // good (the error). Clients still open are closed on the way out.
  Error run();

 private:
  Error acceptClients();
  // The loop an accepted connection should go to: this one, unless another
  // holds clearly fewer clients.
  Worker* destinationForNewClient();
  // Takes over a connection counted in load_ already.
  void adopt(const Arrival& arrival);
  void adoptHandedOver();
  // Adds the listening socket to this loop's epoll set; false with errno set.
  bool watchListener();
  // The text of a failed accept, e.g. "accept tcp [::]:90: accept4: Too many open files".
  Error acceptError(int errnum) const;
  Error pauseAccepting(int errnum);
  void resumeAcceptingIfDue();
  int waitTimeoutMs() const;

  void onEvent(Client* client, uint32_t events);
  void readFrom(Client* client);
  // Runs the protocol over `data` (the shared read buffer or the client's
  // own input) and sends what it replies. Returns false once the client is gone.
  bool process(Client* client, std::string_view data, bool fromSharedBuffer);
  bool send(Client* client);
  void afterIO(Client* client);
  void finish(Client* client);
  void setInterest(Client* client, uint32_t events);
  void closeClient(Client* client);
  // Records what the client holds of an unfinished request.
  void noteHeldRequest(Client* client);
  // Between events: refuses the largest requests of the process while their
  // bytes are over the budget and the largest are here.
  void refuseRequestsOverBudget();
  // Memory ran out while serving this client: it alone pays, with a 503 when
  // no reply of its is half sent, and is closed.
  void dropForLackOfMemory(Client* client);

  const Listener& listener_;
  AcceptBackoff& backoff_;
  int stopFd_;
  int epollFd_ = -1;
  bool accepting_ = true;
  AcceptBackoff::Clock::time_point resumeAt_{};
  ProtocolContext context_;
  std::unique_ptr<char[]> readBuffer_;
  std::string out_;
  ClientPool clients_;
  std::vector<Worker*> group_;
  ClientInbox inbox_;
  std::vector<Arrival> arrivals_;
  std::atomic<int> load_{0};  // clients held or handed over to this loop; read by the others
  HeadLoop heads_;
};

}  // namespace peerlet::http
