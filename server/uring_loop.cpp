#include "server/uring_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <utility>

#include "common/owned_mapping.h"
#include "log/service_log.h"
#include "server/limits.h"

namespace peerlet::server {
namespace {

// Each submission carries a pointer and, in its low bits, what it is for.
enum Tag : uintptr_t {
  kReceiveTag = 1,  // a Client*
  kSendTag = 2,     // a SendSlot*
  kCancelTag = 3,   // a Client* being closed
  kAcceptTag = 4,
  kInboxTag = 5,
  kStopTag = 6,
  kIgnoreTag = 7,  // a cancellation whose outcome shows on the operation it ends
};
constexpr uintptr_t kTagMask = 7;

// Connections taken per turn, so a flood of connections cannot starve the
// clients already held.
constexpr int kAcceptsPerTurn = 64;

// Client::watched bits: the operations of a client in flight.
constexpr uint8_t kReceiveArmed = 1;
constexpr uint8_t kReceiveCancelled = 2;
constexpr uint8_t kSendArmed = 4;
constexpr uint8_t kCloseCancelled = 8;

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 8192;
constexpr unsigned kCompletionBatch = 256;
// The provided receive buffers of one loop, shared by all its connections
// and taken only while data is in them. The kernel takes them in turn, so
// over time every one is touched and stays resident: 64 of 2 KiB keep that
// at 128 KiB a loop, while a typical request, or a pipelined burst of them,
// fits one buffer and 64 connections can each have one in the same turn.
constexpr unsigned kBufferCount = 64;
constexpr std::size_t kBufferSize = 2 * 1024;
constexpr int kBufferGroup = 0;
// What a new connection's first receive reads, outside the ring.
constexpr std::size_t kFirstReadSize = 16 * 1024;
// Send slots keep their capacity for reuse up to this size.
constexpr std::size_t kSlotCapacityKept = 64 * 1024;
// Free send slots kept for reuse: more than a loop's sends in flight under
// steady load, so slots are rarely made anew, while the slots a burst of
// sends needed are freed once it is over.
constexpr std::size_t kFreeSlotsKept = 256;

uint64_t tagged(const void* p, Tag tag) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) | tag);
}

Tag tagOf(uint64_t data) {
  return static_cast<Tag>(data & kTagMask);
}

template <class T>
T* pointerOf(uint64_t data) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(data) & ~kTagMask);
}

// Ring set-ups from the best to the plainest: a ring only this thread
// submits to, whose completion work runs when it waits, needs Linux 6.1.
int initRing(io_uring* ring) {
  static constexpr unsigned kFlagSets[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_COOP_TASKRUN,
      0,
  };
  int result = -EINVAL;
  for (const unsigned flags : kFlagSets) {
    io_uring_params params{};
    params.flags = flags | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    result = io_uring_queue_init_params(kSubmissionEntries, ring, &params);
    if (result != -EINVAL) return result;
  }
  return result;
}

// Whether a multishot receive into a provided-buffer ring works (Linux 6.0
// on): one byte through a socket pair, received on a small ring.
bool multishotReceiveWorks(io_uring* ring) {
  OwnedMapping memory;
  if (memory.map(sizeof(io_uring_buf))) return false;
  char buffer[64];
  auto* buffers = memory.as<io_uring_buf_ring>();
  io_uring_buf_ring_init(buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(buffers);
  registration.ring_entries = 1;
  registration.bgid = kBufferGroup;
  if (io_uring_register_buf_ring(ring, &registration, 0) != 0) return false;
  io_uring_buf_ring_add(buffers, buffer, sizeof buffer, 0, io_uring_buf_ring_mask(1), 0);
  io_uring_buf_ring_advance(buffers, 1);

  bool works = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    const OwnedFd ours(pair[0]), theirs(pair[1]);
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    io_uring_prep_recv_multishot(sqe, ours.get(), nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    io_uring_cqe* cqe = nullptr;
    if (::send(theirs.get(), "x", 1, MSG_NOSIGNAL) == 1 && io_uring_submit_and_wait(ring, 1) >= 0 &&
        io_uring_peek_cqe(ring, &cqe) == 0) {
      works = cqe->res == 1 && (cqe->flags & IORING_CQE_F_MORE) != 0;
    }
  }
  // Taking the group away ends the receive; the ring's teardown cancels it.
  // The memory is unmapped after that, as the mapping goes.
  io_uring_unregister_buf_ring(ring, kBufferGroup);
  return works;
}

}  // namespace

bool uringAvailable() {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) != 0) return false;
  // Tearing the ring down cancels the probe's receive.
  const bool works = multishotReceiveWorks(&ring);
  io_uring_queue_exit(&ring);
  return works;
}

UringLoop::UringLoop(const LoopShares& shares)
    : EventLoop(shares),
      firstRead_(new char[kFirstReadSize]),
      slots_(kFreeSlotsKept, kSlotCapacityKept) {}

UringLoop::~UringLoop() {
  // Reached after stopServing has waited out every operation, or when the
  // ring could not be set up: nothing of the kernel's still points here.
  freeAllClients();
  if (buffersRegistered_) io_uring_unregister_buf_ring(&ring_, kBufferGroup);
  if (ringReady_) io_uring_queue_exit(&ring_);
  // The buffers are unmapped after this, as their mappings go.
}

Error UringLoop::setUp(std::vector<EventLoop*> group) {
  if (Error err = EventLoop::setUp(std::move(group))) return err;
  // Set up on the loop's own thread: a single-issuer ring belongs to the
  // thread that made it.
  if (const int r = initRing(&ring_); r < 0) return systemError("io_uring_setup", -r);
  ringReady_ = true;
  if (Error err = setUpBuffers()) return err;
  if (Error err = acceptGate().watchInOwnSet()) return err;
  if (!armPolls()) return Error{"io_uring: no submission entry"};
  return {};
}

Error UringLoop::setUpBuffers() {
  if (Error err = bufferRing_.map(kBufferCount * sizeof(io_uring_buf))) return err;
  if (Error err = bufferMemory_.map(kBufferCount * kBufferSize)) return err;
  io_uring_buf_ring* const ring = bufferRing_.as<io_uring_buf_ring>();
  io_uring_buf_ring_init(ring);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ring);
  registration.ring_entries = kBufferCount;
  registration.bgid = kBufferGroup;
  if (const int r = io_uring_register_buf_ring(&ring_, &registration, 0); r < 0) {
    return systemError("io_uring_register_buf_ring", -r);
  }
  buffersRegistered_ = true;
  const int mask = io_uring_buf_ring_mask(kBufferCount);
  for (unsigned i = 0; i < kBufferCount; ++i) {
    io_uring_buf_ring_add(ring, buffer(i), kBufferSize, static_cast<unsigned short>(i), mask,
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(ring, kBufferCount);
  return {};
}

char* UringLoop::buffer(unsigned id) const {
  return bufferMemory_.as<char>() + id * kBufferSize;
}

void UringLoop::recycleBuffer(unsigned id) {
  io_uring_buf_ring* const ring = bufferRing_.as<io_uring_buf_ring>();
  io_uring_buf_ring_add(ring, buffer(id), kBufferSize, static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(kBufferCount), 0);
  io_uring_buf_ring_advance(ring, 1);
}

io_uring_sqe* UringLoop::nextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    log::flushBatch();        // the queue may hold replies: their log lines go first
    io_uring_submit(&ring_);  // a full queue goes in now; what fails shows in its completions
    sqe = io_uring_get_sqe(&ring_);
  }
  if (sqe != nullptr) ++pendingOps_;
  return sqe;
}

Error UringLoop::submitAndWait() {
  int r;
  if (acceptPending_ && !stopping_) {
    r = io_uring_submit(&ring_);  // connections wait already: do not block
  } else if (const auto limit = stopping_ ? std::nullopt : waitLimit(!pollsArmed()); !limit) {
    r = io_uring_submit_and_wait(&ring_, 1);
  } else {
    // Woken once the accept back-off is over, and soon while a poll is not
    // armed, to arm it.
    const long long ns = limit->count();
    __kernel_timespec timeout{};
    timeout.tv_sec = ns / 1000000000;
    timeout.tv_nsec = ns % 1000000000;
    io_uring_cqe* cqe = nullptr;
    r = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
  }
  if (r < 0 && r != -EINTR && r != -ETIME && r != -EAGAIN && r != -EBUSY) {
    return systemError("io_uring_enter", -r);
  }
  return {};
}

Error UringLoop::run() {
  // The request lines of a turn go to the log together at the turn's end,
  // before the replies it queued on the ring are submitted.
  const log::BatchScope logBatch;
  io_uring_cqe* batch[kCompletionBatch];
  while (!stopping_) {
    if (Error err = submitAndWait()) return err;
    beginTurn();
    unsigned n;
    while (!stopping_ && (n = io_uring_peek_batch_cqe(&ring_, batch, kCompletionBatch)) > 0) {
      for (unsigned i = 0; i < n; ++i) handle(*batch[i]);
      io_uring_cq_advance(&ring_, n);
    }
    if (failure_) stopping_ = true;
    if (stopping_) break;
    // What waited meanwhile may not wake the set again.
    if (endTurn()) acceptPending_ = true;
    armPolls();
    if (acceptPending_) acceptClients();
  }
  stopServing();
  return std::move(failure_);
}

void UringLoop::stopServing() {
  stopping_ = true;
  log::flushBatch();  // the last turn's lines, before its replies are submitted
  // Every operation still in flight holds a reference to its socket (the
  // listener's among them): cancel them all and wait for their ends, so the
  // sockets close when the loop closes its descriptors, not some time later.
  if (io_uring_sqe* sqe = nextSqe()) {
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, tagged(nullptr, kIgnoreTag));
  }
  io_uring_cqe* batch[kCompletionBatch];
  while (pendingOps_ > 0) {
    if (submitAndWait()) break;  // the ring is unusable; closing it cancels the rest
    unsigned n;
    while ((n = io_uring_peek_batch_cqe(&ring_, batch, kCompletionBatch)) > 0) {
      for (unsigned i = 0; i < n; ++i) handle(*batch[i]);
      io_uring_cq_advance(&ring_, n);
    }
  }
}

void UringLoop::handle(const io_uring_cqe& cqe) {
  // A kernel without waits that time out by themselves gets a timeout
  // operation of liburing's own in its place: not ours to count.
  if (cqe.user_data == LIBURING_UDATA_TIMEOUT) return;
  const bool last = (cqe.flags & IORING_CQE_F_MORE) == 0;
  if (last) --pendingOps_;
  const uint64_t data = io_uring_cqe_get_data64(&cqe);
  switch (tagOf(data)) {
    case kReceiveTag: {
      Client* client = pointerOf<Client>(data);
      try {
        onReceive(client, cqe);
      } catch (const std::bad_alloc&) {
        dropForLackOfMemory(client);
      }
      break;
    }
    case kSendTag: {
      SendSlot* slot = pointerOf<SendSlot>(data);
      Client* client = slot->client;
      try {
        onSend(slot, cqe.res);
      } catch (const std::bad_alloc&) {
        dropForLackOfMemory(client);
      }
      break;
    }
    case kCancelTag: {
      Client* client = pointerOf<Client>(data);
      client->watched &= static_cast<uint8_t>(~kCloseCancelled);
      finishIfIdle(client);
      break;
    }
    case kAcceptTag:
      if (last) acceptArmed_ = false;  // armed again at the turn's end
      if (stopping_) break;
      acceptClients();
      break;
    case kInboxTag:
      if (last) inboxArmed_ = false;
      if (stopping_) break;
      adoptHandedOver();
      break;
    case kStopTag:
      stopArmed_ = false;
      // Readable: stop. A poll that failed (out of memory) is armed again.
      if (cqe.res > 0) stopping_ = true;
      break;
    case kIgnoreTag:
      break;
  }
}

bool UringLoop::armPolls() {
  // The stop signal is seen once; hand-offs and the accept set again and again.
  const bool stop = armPoll(&stopArmed_, stopFd(), false, tagged(nullptr, kStopTag));
  const bool inbox = armPoll(&inboxArmed_, inboxFd(), true, tagged(nullptr, kInboxTag));
  const bool accept = armPoll(&acceptArmed_, acceptGate().set(), true, tagged(nullptr, kAcceptTag));
  return stop && inbox && accept;
}

bool UringLoop::armPoll(bool* armed, int fd, bool multishot, uint64_t data) {
  if (*armed) return true;
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  if (multishot) {
    io_uring_prep_poll_multishot(sqe, fd, POLLIN);
  } else {
    io_uring_prep_poll_add(sqe, fd, POLLIN);
  }
  io_uring_sqe_set_data64(sqe, data);
  *armed = true;
  return true;
}

void UringLoop::acceptClients() {
  // Connections are served by the ring only, so they stay blocking: the
  // ring waits for them itself.
  if (Error err = acceptRound(SOCK_CLOEXEC, kAcceptsPerTurn, acceptPending_)) {
    failure_ = std::move(err);
  }
}

void UringLoop::readFirst(Client* client) {
  // A connection that ends with the reply to this read never needs a
  // receive on the ring, nor its cancellation.
  const ssize_t n = ::recv(client->fd.get(), firstRead_.get(), kFirstReadSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // Nothing yet: one receive, not a multishot one, waits for the request,
    // so a connection that asks once and goes has nothing left on the ring
    // to cancel when it closes. Its next receive is multishot.
    if (!armReceive(client, false)) closeClient(client);
    return;
  }
  if (takeReceived(client, n, firstRead_.get())) settle(client);
}

bool UringLoop::armReceive(Client* client, bool multishot) {
  if (stopping_) return false;
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  if (multishot) {
    io_uring_prep_recv_multishot(sqe, client->fd.get(), nullptr, 0, 0);
  } else {
    // The socket was just found empty: wait for data before trying.
    io_uring_prep_recv(sqe, client->fd.get(), nullptr, 0, 0);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, tagged(client, kReceiveTag));
  client->watched |= kReceiveArmed;
  return true;
}

void UringLoop::stopReceiving(Client* client) {
  if ((client->watched & kReceiveArmed) == 0 || (client->watched & kReceiveCancelled) != 0) return;
  if (io_uring_sqe* sqe = nextSqe()) {
    io_uring_prep_cancel64(sqe, tagged(client, kReceiveTag), 0);
    io_uring_sqe_set_data64(sqe, tagged(nullptr, kIgnoreTag));
    client->watched |= kReceiveCancelled;
  }
}

void UringLoop::onReceive(Client* client, const io_uring_cqe& cqe) {
  if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
    client->watched &= static_cast<uint8_t>(~(kReceiveArmed | kReceiveCancelled));
  }
  const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  if (client->state == ConnectionState::Closed || stopping_) {
    if (hasBuffer) recycleBuffer(id);
    if (client->state == ConnectionState::Closed) finishIfIdle(client);
    return;
  }
  if (cqe.res > 0 && hasBuffer) {
    bool open;
    try {
      open = takeReceived(client, cqe.res, buffer(id));
    } catch (...) {
      recycleBuffer(id);  // the buffer goes back to the kernel whatever happens to the client
      throw;
    }
    recycleBuffer(id);
    if (!open) return;
  } else {
    if (hasBuffer) recycleBuffer(id);
    if (cqe.res == -ENOBUFS || cqe.res == -ECANCELED) {
      // Nothing arrived: no buffer was free, or the receive was cancelled.
    } else if (!takeReceived(client, cqe.res > 0 ? -1 : cqe.res, nullptr)) {
      return;  // failed (a count without a buffer, too)
    }
  }
  settle(client);
}

bool UringLoop::deliver(Client* client, const std::string& replies) {
  if ((client->watched & kSendArmed) != 0) {
    client->output.append(replies);
    return true;
  }
  std::size_t sent = 0;
  if (parsesNoMore(client) || (client->watched & kReceiveArmed) == 0) {
    // Sent at once: the connection's last reply, so it can close in this
    // turn instead of waiting a turn for the send's completion; and a reply
    // to input that came outside the ring (a new connection's first
    // request), so a crowd of clients arriving together holds no send slots
    // that the loop would keep long after they went idle.
    const ssize_t n = sendNow(client, replies);
    if (n < 0) return false;
    sent = static_cast<std::size_t>(n);
    if (sent == replies.size()) return true;
  }
  SendSlot* slot = slots_.take();
  slot->client = client;
  slot->bytes.assign(replies, sent);
  slot->offset = 0;
  if (submitSend(slot)) return true;
  slots_.giveBack(slot);
  settle(client, true);
  return false;
}

bool UringLoop::submitSend(SendSlot* slot) {
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  Client* client = slot->client;
  const std::size_t left = slot->bytes.size() - slot->offset;
  io_uring_prep_send(sqe, client->fd.get(), slot->bytes.data() + slot->offset, left, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, tagged(slot, kSendTag));
  client->watched |= kSendArmed;
  client->inFlight = static_cast<uint32_t>(left);
  return true;
}

void UringLoop::onSend(SendSlot* slot, int result) {
  Client* client = slot->client;
  const bool open = client->state != ConnectionState::Closed && !stopping_;
  if (result > 0) slot->offset += static_cast<std::size_t>(result);
  if (open && result > 0) {
    if (slot->offset < slot->bytes.size()) {
      if (submitSend(slot)) return;
    } else if (!client->output.empty()) {
      slot->bytes.assign(client->output.view());
      slot->offset = 0;
      client->output.clearAndFree();
      if (submitSend(slot)) return;
    } else {
      client->watched &= static_cast<uint8_t>(~kSendArmed);
      client->inFlight = 0;
      slots_.giveBack(slot);
      if (resume(client)) settle(client);
      return;
    }
  }
  // Failed, or the client is closed already.
  client->watched &= static_cast<uint8_t>(~kSendArmed);
  client->inFlight = 0;
  slots_.giveBack(slot);
  if (client->state == ConnectionState::Closed) {
    finishIfIdle(client);
  } else if (!stopping_) {
    settle(client, true);
  }
}

void UringLoop::arrangeWait(Client* client) {
  switch (client->state) {
    case ConnectionState::Reading:
    case ConnectionState::Draining:
      if ((client->watched & kReceiveArmed) == 0 && !client->peerClosed &&
          !armReceive(client, true)) {
        closeClient(client);
      }
      return;
    case ConnectionState::Writing:
      stopReceiving(client);
      return;
    case ConnectionState::Finishing:
      return;  // what still arrives is counted and discarded
    case ConnectionState::Closed:
      closeClient(client);
      return;
  }
}

void UringLoop::closeClient(Client* client) {
  client->state = ConnectionState::Closed;
  const uint8_t inFlight = kReceiveArmed | kSendArmed;
  if ((client->watched & inFlight) != 0 && (client->watched & kCloseCancelled) == 0 && !stopping_) {
    // The descriptor stays open until its operations have ended, so its
    // number cannot be reused by a new connection that the cancellation
    // would then hit. The peer is told the stream ended now, not then, right
    // behind the last reply; with a send still in flight there is no last
    // reply to follow. A shutdown that fails finds the connection gone
    // already (the peer reset it): there is nothing left to end.
    if ((client->watched & kSendArmed) == 0) {
      [[maybe_unused]] const int shut = ::shutdown(client->fd.get(), SHUT_WR);
    }
    if (io_uring_sqe* sqe = nextSqe()) {
      io_uring_prep_cancel_fd(sqe, client->fd.get(), IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data64(sqe, tagged(client, kCancelTag));
      client->watched |= kCloseCancelled;
    }
  }
  finishIfIdle(client);
}

void UringLoop::finishIfIdle(Client* client) {
  if (client->watched == 0) freeClient(client);
}

}  // namespace peerlet::server
