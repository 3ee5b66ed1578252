#pragma once
// The io_uring backend: one ring per event loop thread. Receiving and
// sending are operations on the ring, and one io_uring_enter per turn submits
// the turn's work and waits for the next completions. Receives are multishot,
// into a ring of buffers the backend provides and the kernel picks from as data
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
// Each loop watches its listener through a small epoll set of its own
// instead, polls that set with a multishot poll on the ring, and accepts
// with accept4.

#include <liburing.h>

#include <memory>
#include <string_view>

#include "common/epoll_watch.h"
#include "common/owned_fd.h"
#include "common/owned_mapping.h"
#include "server/backend.h"
#include "server/owned_ring.h"
#include "server/send_slots.h"

namespace peerlet::server {

// True when the kernel lets this process set up an io_uring with what the
// loop needs: multishot receives into provided buffers (Linux 6.0 on). It
// may not: too old, disabled by kernel.io_uring_disabled, or refused by a
// seccomp filter.
bool uringAvailable();

std::unique_ptr<Backend> makeUringBackend();

class UringBackend final : public Backend {
 public:
  UringBackend();
  ~UringBackend() override;

  Error setUp(int stopFd, int inboxFd, int listenerFd) override;
  bool unwatchListener() override;
  bool watchListener() override;
  Error wait(const WaitLimit& limit) override;
  bool next(BackendEvent& event) override;
  void stop() override;

  bool open(Channel& channel) override;
  Received receiveNow(Channel& channel) override;
  bool await(Channel& channel, Await what) override;
  ssize_t send(Channel& channel, std::string_view bytes, SendKind kind) override;
  bool close(Channel& channel) override;

 private:
  static constexpr unsigned kCompletionBatch = 256;

  Error setUpBuffers();
  // A free submission entry, submitting what is queued if there is none.
  io_uring_sqe* nextSqe();
  // Submits what is queued and, within `limit`, waits for a completion.
  Error submitAndWait(const WaitLimit& limit);
  // What one completion means to the loop: true, with `event` filled in,
  // when the loop is to hear of it.
  bool translate(const io_uring_cqe& cqe, BackendEvent& event);
  // Gives the kernel back the buffer of the event reported last.
  void returnHeldBuffer();

  // The polls that wake the loop: for the stop signal, hand-offs and the
  // accept set. Each takes a submission entry, of which there is none only
  // while the kernel refuses submissions (out of memory, or completions
  // waiting for room): then it is tried again before a later wait, which
  // comes soon. True once every one is armed.
  bool armPolls();
  bool pollsArmed() const { return stopArmed_ && inboxArmed_ && acceptArmed_; }
  // Arms one poll on `fd`, tagged `data`, unless `armed` says it is.
  bool armPoll(bool* armed, int fd, bool multishot, uint64_t data);

  // A multishot receive, or one receive (see kFirstWait). False when none
  // could be armed: the loop is stopping, or no submission entry is free.
  bool armReceive(Channel& channel);
  void stopReceiving(Channel& channel);
  bool onReceive(Channel& channel, const io_uring_cqe& cqe, BackendEvent& event);
  char* buffer(unsigned id) const;
  void recycleBuffer(unsigned id);

  bool submitSend(SendSlot* slot);
  bool onSend(SendSlot* slot, int result, BackendEvent& event);
  // Reports a closed channel once no operation of it is in flight.
  static bool releasedIfIdle(Channel& channel, BackendEvent& event);

  // The ring of provided buffers the kernel picks from, and the buffers.
  OwnedMapping bufferRing_;
  OwnedMapping bufferMemory_;
  int heldBuffer_ = -1;      // the buffer of the receive reported last, until next()
  unsigned pendingOps_ = 0;  // operations whose last completion has not arrived
  int stopFd_ = -1;
  int inboxFd_ = -1;
  OwnedFd acceptSet_;    // an epoll set holding the listener while it is watched
  EpollWatch listener_;  // the listener in acceptSet_
  bool stopArmed_ = false;
  bool inboxArmed_ = false;
  bool acceptArmed_ = false;
  bool stopping_ = false;
  // The completions of the last wait not yet reported.
  io_uring_cqe* batch_[kCompletionBatch];
  unsigned batchSize_ = 0;
  unsigned batchAt_ = 0;
  std::unique_ptr<char[]> firstRead_;
  SendSlots slots_;
  // Declared last, so they go first: the buffers' registration, then the
  // ring, before any memory an operation could still point into.
  OwnedRing ring_;
  BufferRingRegistration buffersRegistration_;
};

}  // namespace peerlet::server
