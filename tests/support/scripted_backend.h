#pragma once
// A backend that plays a script in place of the kernel, so an event loop's
// bookkeeping can be tested without sockets. Connections are numbered in
// the order the loop opens them; the script says what each wait brings, what
// each receive finds, how much each send takes and whether a close keeps the
// connection until a later release. The backend records every call the loop
// makes, and notes every breach of the seam's contract it sees: a call on a
// channel after its close, a descriptor closed while the backend still holds
// its channel, a released one left open.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend.h"

namespace peerlet::test {

class ScriptedBackend final : public server::Backend {
 public:
  // Like the epoll backend's: a few receives per readiness, of 16 KiB each.
  static constexpr server::BackendTraits kTraits{
      .acceptFlags = 0,
      .acceptReadinessRepeats = true,
      .receivesPerWake = 8,
      .receiveChunk = 16 * 1024,
  };

  // One event of a wait, naming its connection by number.
  struct Event {
    server::BackendEvent::Kind kind = server::BackendEvent::Kind::Channel;
    int connection = -1;
    bool readable = false;
    bool writable = false;
    bool failed = false;
    // What a receive of the backend's came to: bytes, or the end of stream
    // (`end`), or a failure (`receiveFailed`); nothing when all are unset.
    std::string received{};
    bool end = false;
    bool receiveFailed = false;
  };
  static Event inbox() { return Event{.kind = server::BackendEvent::Kind::Inbox}; }
  static Event stopSignal() { return Event{.kind = server::BackendEvent::Kind::Stop}; }
  static Event released(int c) {
    return Event{.kind = server::BackendEvent::Kind::Released, .connection = c};
  }
  static Event readable(int c) { return Event{.connection = c, .readable = true}; }
  static Event writable(int c) { return Event{.connection = c, .writable = true}; }
  static Event receivedBytes(int c, std::string bytes) {
    return Event{.connection = c, .received = std::move(bytes)};
  }

  ScriptedBackend() : Backend(kTraits) {}

  // The events of the next wait. Once the script's waits are used up, a wait
  // brings the stop; a wait after the stop ends the loop with an error.
  void turn(std::vector<Event> events) { turns_.push_back(std::move(events)); }
  // What receiveNow() on connection `c` finds next, in order; nothing once
  // these are used up.
  void willReceive(int c, std::string bytes) { of(c).receives.push_back({std::move(bytes), 1}); }
  void willReceiveEnd(int c) { of(c).receives.push_back({{}, 0}); }
  void willReceiveNothing(int c) { of(c).receives.push_back({{}, server::Received::kNothing}); }
  void willFailReceive(int c) { of(c).receives.push_back({{}, -1}); }
  // The next send() on `c` takes at most `bytes`; -1 makes it fail. Sends
  // not scripted take everything.
  void willTake(int c, ssize_t bytes) { of(c).takes.push_back(bytes); }
  // close() on `c` keeps it (operations in flight) until a released() event.
  void keepsOnClose(int c) { of(c).keptOnClose = true; }

  // The loop's calls in order, one line each: "open 0", "receive 0",
  // "await 0 Room", "send 0 120 last queued", "aside 0", "shutdown 0",
  // "close 0", "stop".
  const std::vector<std::string>& calls() const { return calls_; }
  // The calls on connection `c` alone, without its number.
  std::vector<std::string> callsOn(int c) const;
  // How many bytes each send of `c` was offered, in order.
  const std::vector<std::size_t>& offered(int c) const { return connections_.at(c).offered; }
  // Every byte the sends of `c` took, in order.
  const std::string& sent(int c) const { return connections_.at(c).sent; }
  // What the connection's last await asked for ("" before any).
  const std::string& awaiting(int c) const { return connections_.at(c).awaiting; }
  // The connection's descriptor, and whether it is open still.
  int descriptorOf(int c) const { return connections_.at(c).fd; }
  bool descriptorOpen(int c) const;
  // Breaches of the contract seen so far.
  const std::vector<std::string>& faults() const { return faults_; }

  Error setUp(int stopFd, int inboxFd, int listenerFd) override;
  bool unwatchListener() override;
  bool watchListener() override;
  Error wait(const server::WaitLimit& limit) override;
  bool next(server::BackendEvent& event) override;
  void stop() override;

  bool open(server::Channel& channel) override;
  server::Received receiveNow(server::Channel& channel) override;
  bool await(server::Channel& channel, server::Await what) override;
  ssize_t send(server::Channel& channel, std::string_view bytes, server::SendKind kind) override;
  bool close(server::Channel& channel) override;
  void sendAside(server::Channel& channel, std::string_view bytes) override;
  bool shutdownWrite(server::Channel& channel) override;

 private:
  struct Receive {
    std::string bytes;
    ssize_t n;  // 1: the bytes, 0: the end of stream, -1: a failure, or kNothing
  };
  struct Connection {
    server::Channel* channel = nullptr;
    int fd = -1;
    bool closed = false;
    bool keptOnClose = false;
    bool released = false;
    bool checkedGone = false;  // its descriptor was found closed once let go
    std::deque<Receive> receives;
    std::deque<ssize_t> takes;
    std::vector<std::size_t> offered;
    std::string sent;
    std::string awaiting;
  };

  Connection& of(int c) { return connections_[c]; }
  // The connection of `channel`, noting a breach when it is closed already.
  int numberOf(server::Channel& channel, std::string_view call);
  void record(std::string call) { calls_.push_back(std::move(call)); }
  void fault(std::string what) { faults_.push_back(std::move(what)); }
  // At each wait: the descriptor of every connection let go since is closed.
  void checkReleased();

  std::deque<std::vector<Event>> turns_;
  std::vector<Event> current_;
  std::size_t at_ = 0;
  bool stopGiven_ = false;
  std::map<int, Connection> connections_;
  int opened_ = 0;
  std::string receiveBuffer_;  // what the last receive reported, until the next call
  std::vector<std::string> calls_;
  std::vector<std::string> faults_;
};

}  // namespace peerlet::test
