#pragma once
// The io_uring backend: one ring per event loop thread. Receiving and
// sending are operations on the ring, and one io_uring_enter per turn submits
// the turn's work and waits for the next completions. Receives are multishot,
// into a ring of buffers the loop provides and the kernel picks from as data
// arrives, so an idle connection holds no buffer. Some steps are plain
// non-blocking calls instead, so a connection that asks once and goes costs
// what it costs on epoll and a crowd of new connections holds no send slots:
// a new connection's first receive, a reply sent while no receive of its
// connection is on the ring (such as the reply to that first receive), and
// a connection's last reply.
//
// The listening socket is never an operand of the ring: an operation in
// flight holds a reference to its socket, and when a process dies the kernel
// tears its rings down some time after the exit, so a listener in a ring
// would keep port 90 bound past a crash and a restart would fail to bind.
// Each loop watches the listener through a small epoll set instead, polls
// that set with a multishot poll on the ring, and accepts with accept4.

#include <liburing.h>

#include <memory>
#include <string>
#include <vector>

#include "common/owned_fd.h"
#include "common/owned_mapping.h"
#include "server/event_loop.h"
#include "server/send_slots.h"

namespace peerlet::server {

// True when the kernel lets this process set up an io_uring with what the
// loop needs: multishot receives into provided buffers (Linux 6.0 on). It
// may not: too old, disabled by kernel.io_uring_disabled, or refused by a
// seccomp filter.
bool uringAvailable();

class UringLoop final : public EventLoop {
 public:
  explicit UringLoop(const LoopShares& shares);
  ~UringLoop() override;

  Error setUp(std::vector<EventLoop*> group) override;
  Error run() override;

 private:
  Error setUpBuffers();
  // A free submission entry, submitting what is queued if there is none.
  io_uring_sqe* nextSqe();
  // Submits what is queued and waits for at least one completion.
  Error submitAndWait();
  void handle(const io_uring_cqe& cqe);
  void stopServing();

  // The polls that wake the loop: for the stop signal, hand-offs and the
  // accept set. Each takes a submission entry, of which there is none only
  // while the kernel refuses submissions (out of memory, or completions
  // waiting for room): then it is tried again on a later turn, which comes
  // soon. True once every one is armed.
  bool armPolls();
  bool pollsArmed() const { return stopArmed_ && inboxArmed_ && acceptArmed_; }
  // Arms one poll on `fd`, tagged `data`, unless `armed` says it is.
  bool armPoll(bool* armed, int fd, bool multishot, uint64_t data);
  // Accepts what is waiting, up to a bound per turn.
  void acceptClients();

  bool watch(Client*) override { return true; }  // the first read arms its receive
  void readFirst(Client* client) override;
  // A multishot receive, or one receive (the first of a new connection).
  // False when none could be armed: the loop is stopping, or no submission
  // entry is free.
  bool armReceive(Client* client, bool multishot);
  void stopReceiving(Client* client);
  void onReceive(Client* client, const io_uring_cqe& cqe);
  char* buffer(unsigned id) const;
  void recycleBuffer(unsigned id);

  bool deliver(Client* client, const std::string& replies) override;
  bool submitSend(SendSlot* slot);
  void onSend(SendSlot* slot, int result);

  void arrangeWait(Client* client) override;
  void closeClient(Client* client);
  // Frees a closed client (see freeClient) once no operation of it is in flight.
  void finishIfIdle(Client* client);

  io_uring ring_{};
  bool ringReady_ = false;
  // The ring of provided buffers the kernel picks from, and the buffers;
  // unmapped after the destructor has closed the ring.
  OwnedMapping bufferRing_;
  OwnedMapping bufferMemory_;
  bool buffersRegistered_ = false;
  unsigned pendingOps_ = 0;  // operations whose last completion has not arrived
  bool stopArmed_ = false;
  bool inboxArmed_ = false;
  bool acceptArmed_ = false;
  bool acceptPending_ = false;  // the last round stopped at its bound: more may wait
  bool stopping_ = false;
  Error failure_;  // accepting failed for good
  std::unique_ptr<char[]> firstRead_;
  SendSlots slots_;
};

}  // namespace peerlet::server
