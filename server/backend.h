#pragma once
// What an event loop asks of the kernel, through one backend (epoll_backend,
// uring_backend). The seam runs one way: the loop calls the backend to watch
// a connection, receive, send, close and wait; the backend knows a
// connection only as its Channel, and tells the loop what happened as
// events the loop takes from next(), never by calling it; the one thing it
// calls is the loop's BeforeSends, blind to what it does. What a connection
// is for, its input, its replies and its state are the loop's alone.

#include <sys/types.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/owned_fd.h"

namespace peerlet::server {

// One connection as its backend handles it. The loop keeps one in each of
// its connection records and frees it with the record (closing the
// descriptor) only once the backend let it go: close() said so, or a
// Released event did.
struct Channel {
  OwnedFd fd;
  // Bytes send() took that the kernel has not yet reported sent; the loop
  // counts them as unsent. Written by the backend only.
  uint32_t inFlight = 0;
  // The backend's own marks: what it has asked the kernel for.
  uint8_t marks = 0;
};

// What a connection waits for next. How it is waited for is the backend's
// choice.
enum class Await : uint8_t {
  Input,         // bytes or the end of stream
  InputAndRoom,  // that, and room for bytes the loop still holds
  Room,          // room for the bytes the loop holds; no input is wanted now
  LastRoom,      // room for the connection's last bytes; input may still come
};

// Bytes received outside the wait, or what a receive of the backend's
// came to: `n` > 0 bytes at `data`, 0 for the end of stream, -1 for a
// failure, or kNothing when nothing arrived.
struct Received {
  static constexpr ssize_t kNothing = SSIZE_MAX;
  ssize_t n = kNothing;
  const char* data = nullptr;  // valid until the backend is next called
};

struct BackendEvent {
  enum class Kind : uint8_t {
    Stop,      // the stop descriptor is readable
    Accept,    // connections may wait on the listener
    Inbox,     // hand-offs may wait in the inbox
    Channel,   // something happened on `channel`: the fields below say what
    Released,  // a channel close() kept has nothing in flight any more
  };
  Kind kind = Kind::Stop;
  bool readable = false;  // receiveNow() has bytes, the end of stream or a failure to report
  bool writable = false;  // what send() took is out: it takes more
  bool failed = false;    // the connection failed
  Channel* channel = nullptr;
  Received received;  // what a receive of the backend's came to
};

// What the bytes handed to send() are.
struct SendKind {
  bool last = false;    // no bytes follow these on the connection
  bool queued = false;  // they waited for room, which the backend just reported
};

// How long wait() may wait.
struct WaitLimit {
  bool block = true;  // false: hand over the queued work and look, without waiting
  std::optional<std::chrono::nanoseconds> timeout;  // none: until something happens
};

// What the loop does before its replies leave. A backend calls it before
// each send it makes at once and before each submission that may carry
// sends, so what the loop ties to its replies (a request's log line goes
// out before its reply) is done before any reply reaches the kernel.
class BeforeSends {
 public:
  virtual void beforeSends() = 0;

 protected:
  ~BeforeSends() = default;
};

// What the loop adapts to.
struct BackendTraits {
  int acceptFlags = 0;  // for accept4
  // The listener is reported again while connections wait on it, so an
  // accept round that stopped at its bound is simply woken again.
  bool acceptReadinessRepeats = false;
  int receivesPerWake = 1;       // receiveNow() calls at most per readiness
  std::size_t receiveChunk = 0;  // what one receiveNow() reads at most
};

class Backend {
 public:
  explicit Backend(const BackendTraits& traits) : traits_(traits) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const BackendTraits& traits() const { return traits_; }

  // What the backend calls before sends leave (see BeforeSends); given by the
  // loop before setUp, and outliving the backend's last send.
  void callBeforeSends(BeforeSends& hook) { beforeSends_ = &hook; }

  // Sets up, on the thread that will run the loop: watches `stopFd`,
  // `inboxFd` and the loop's listening socket `listenerFd`, which it
  // reports as Accept events.
  virtual Error setUp(int stopFd, int inboxFd, int listenerFd) = 0;
  // Stops watching the listener while the loop may not accept, and watches
  // it again; each false when the kernel refused (out of memory), with the
  // watch as it was.
  virtual bool unwatchListener() = 0;
  virtual bool watchListener() = 0;
  // Hands the queued work to the kernel and waits, within `limit`, for
  // something to happen. The error ends the loop.
  virtual Error wait(const WaitLimit& limit) = 0;
  // The next event of the wait, until false. The data of the event before
  // is given back to the backend now.
  virtual bool next(BackendEvent& event) = 0;
  // The loop stops: waits out every operation in flight, reporting nothing.
  virtual void stop() = 0;

  // Starts watching a new connection; false when it cannot be watched.
  [[nodiscard]] virtual bool open(Channel& channel) = 0;
  // Receives what the connection holds now, outside the wait.
  virtual Received receiveNow(Channel& channel) = 0;
  // Arranges the next wait of `channel`; false when nothing could be
  // arranged, and the loop closes it.
  [[nodiscard]] virtual bool await(Channel& channel, Await what) = 0;
  // Takes what it can of `bytes`: returns how many bytes were taken, sent or
  // in flight, or -1 once sending failed. Throws std::bad_alloc only before
  // any of `bytes` left.
  [[nodiscard]] virtual ssize_t send(Channel& channel, std::string_view bytes, SendKind kind) = 0;
  // Ends the connection: true when it is closed now, false when a Released
  // event will say so (operations on it are still in flight).
  [[nodiscard]] virtual bool close(Channel& channel) = 0;

  // Sends what the socket takes of `bytes` now, and forgets the rest: a
  // best-effort notice before the connection is closed.
  virtual void sendAside(Channel& channel, std::string_view bytes);
  // Shuts the connection's write side; false when the peer is gone already.
  virtual bool shutdownWrite(Channel& channel);

 protected:
  // Runs what the loop does before sends leave.
  void beforeSends() const { beforeSends_->beforeSends(); }
  // Sends what the socket takes of `bytes` now, after beforeSends(). Returns
  // how many bytes went, or -1 once the send failed.
  ssize_t sendNow(Channel& channel, std::string_view bytes, SendKind kind) const;

 private:
  // Until the loop gives its own: nothing to do.
  struct NothingBeforeSends final : BeforeSends {
    void beforeSends() override {}
  };
  static NothingBeforeSends nothingBeforeSends_;

  BackendTraits traits_;
  BeforeSends* beforeSends_ = &nothingBeforeSends_;
};

}  // namespace peerlet::server
