#include "server/uring_backend.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "common/owned_mapping.h"
#include "server/limits.h"

namespace peerlet::server {
namespace {

// Each submission carries a pointer and, in its low bits, what it is for.
enum Tag : uintptr_t {
  kReceiveTag = 1,  // a Channel*
  kSendTag = 2,     // a SendSlot*
  kCancelTag = 3,   // a Channel* being closed
  kAcceptTag = 4,
  kInboxTag = 5,
  kStopTag = 6,
  kIgnoreTag = 7,  // a cancellation whose outcome shows on the operation it ends
};
constexpr uintptr_t kTagMask = 7;

// Channel::marks bits. The operations of a connection in flight:
constexpr uint8_t kReceiveArmed = 1;
constexpr uint8_t kReceiveCancelled = 2;
constexpr uint8_t kSendArmed = 4;
constexpr uint8_t kCloseCancelled = 8;
constexpr uint8_t kInFlight = kReceiveArmed | kReceiveCancelled | kSendArmed | kCloseCancelled;
// The loop closed it: no more events but its release.
constexpr uint8_t kClosed = 16;
// The connection's reads so far found nothing and none was on the ring: the
// receive waited for is a single one, not a multishot one, so a connection
// that asks once and goes has nothing left on the ring to cancel when it
// closes.
constexpr uint8_t kFirstWait = 32;

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 8192;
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

constexpr BackendTraits kTraits{
    // Connections are served by the ring only, so they stay blocking: the
    // ring waits for them itself.
    .acceptFlags = SOCK_CLOEXEC,
    // The multishot poll of the listener's set fires once per readiness: a
    // round that stopped at its bound has the loop look again itself.
    .acceptReadinessRepeats = false,
    .receivesPerWake = 1,
    .receiveChunk = kFirstReadSize,
};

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
int initRing(OwnedRing& ring) {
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
    result = ring.init(kSubmissionEntries, params);
    if (result != -EINVAL) return result;
  }
  return result;
}

// Whether a multishot receive into a provided-buffer ring works (Linux 6.0
// on): one byte through a socket pair, received on a small ring.
bool multishotReceiveWorks(io_uring* ring) {
  // The receive's buffer outlives the registration, which goes first.
  char buffer[64];
  OwnedMapping memory;
  if (memory.map(sizeof(io_uring_buf))) return false;
  auto* buffers = memory.as<io_uring_buf_ring>();
  io_uring_buf_ring_init(buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(buffers);
  registration.ring_entries = 1;
  registration.bgid = kBufferGroup;
  BufferRingRegistration registered;
  if (registered.registerIn(ring, registration) != 0) return false;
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
  // Taking the group away, as the registration goes, ends the receive; the
  // ring's teardown cancels it. The memory is unmapped after that.
  return works;
}

}  // namespace

bool uringAvailable() {
  OwnedRing ring;
  io_uring_params params{};
  if (ring.init(4, params) != 0) return false;
  // Tearing the ring down cancels the probe's receive.
  return multishotReceiveWorks(ring.get());
}

std::unique_ptr<Backend> makeUringBackend() {
  return std::make_unique<UringBackend>();
}

UringBackend::UringBackend()
    : Backend(kTraits),
      firstRead_(new char[kFirstReadSize]),
      slots_(kFreeSlotsKept, kSlotCapacityKept) {}

// Reached after stop() has waited out every operation, or when the ring could
// not be set up: nothing of the kernel's still points into the backend.
UringBackend::~UringBackend() = default;

Error UringBackend::setUp(int stopFd, int inboxFd, int listenerFd) {
  // Set up on the loop's own thread: a single-issuer ring belongs to the
  // thread that made it.
  if (const int r = initRing(ring_); r < 0) return systemError("io_uring_setup", -r);
  if (Error err = setUpBuffers()) return err;
  acceptSet_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!acceptSet_) return systemError("epoll_create1", errno);
  listener_.aim(acceptSet_.get(), listenerFd, nullptr);
  if (!watchListener()) return systemError("epoll_ctl", errno);
  stopFd_ = stopFd;
  inboxFd_ = inboxFd;
  if (!armPolls()) return Error{"io_uring: no submission entry"};
  return {};
}

Error UringBackend::setUpBuffers() {
  if (Error err = bufferRing_.map(kBufferCount * sizeof(io_uring_buf))) return err;
  if (Error err = bufferMemory_.map(kBufferCount * kBufferSize)) return err;
  io_uring_buf_ring* const ring = bufferRing_.as<io_uring_buf_ring>();
  io_uring_buf_ring_init(ring);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ring);
  registration.ring_entries = kBufferCount;
  registration.bgid = kBufferGroup;
  if (const int r = buffersRegistration_.registerIn(ring_.get(), registration); r < 0) {
    return systemError("io_uring_register_buf_ring", -r);
  }
  const int mask = io_uring_buf_ring_mask(kBufferCount);
  for (unsigned i = 0; i < kBufferCount; ++i) {
    io_uring_buf_ring_add(ring, buffer(i), kBufferSize, static_cast<unsigned short>(i), mask,
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(ring, kBufferCount);
  return {};
}

char* UringBackend::buffer(unsigned id) const {
  return bufferMemory_.as<char>() + id * kBufferSize;
}

void UringBackend::recycleBuffer(unsigned id) {
  io_uring_buf_ring* const ring = bufferRing_.as<io_uring_buf_ring>();
  io_uring_buf_ring_add(ring, buffer(id), kBufferSize, static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(kBufferCount), 0);
  io_uring_buf_ring_advance(ring, 1);
}

void UringBackend::returnHeldBuffer() {
  if (heldBuffer_ < 0) return;
  recycleBuffer(static_cast<unsigned>(heldBuffer_));
  heldBuffer_ = -1;
}

io_uring_sqe* UringBackend::nextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
  if (sqe == nullptr) {
    beforeSends();                 // the queue may hold replies
    io_uring_submit(ring_.get());  // a full queue goes in now; what fails shows in its completions
    sqe = io_uring_get_sqe(ring_.get());
  }
  if (sqe != nullptr) ++pendingOps_;
  return sqe;
}

Error UringBackend::wait(const WaitLimit& limit) {
  armPolls();
  return submitAndWait(limit);
}

Error UringBackend::submitAndWait(const WaitLimit& limit) {
  int r;
  std::optional<std::chrono::nanoseconds> timeout = limit.timeout;
  // Soon while a poll is not armed, to arm it.
  if (!pollsArmed() && !stopping_) {
    timeout = timeout ? std::min<std::chrono::nanoseconds>(*timeout, kRetryDelay)
                      : std::chrono::nanoseconds(kRetryDelay);
  }
  beforeSends();  // the submission may carry the turn's replies
  if (!limit.block) {
    r = io_uring_submit(ring_.get());
  } else if (!timeout) {
    r = io_uring_submit_and_wait(ring_.get(), 1);
  } else {
    const long long ns = timeout->count();
    __kernel_timespec wait{};
    wait.tv_sec = ns / 1000000000;
    wait.tv_nsec = ns % 1000000000;
    io_uring_cqe* cqe = nullptr;
    r = io_uring_submit_and_wait_timeout(ring_.get(), &cqe, 1, &wait, nullptr);
  }
  if (r < 0 && r != -EINTR && r != -ETIME && r != -EAGAIN && r != -EBUSY) {
    return systemError("io_uring_enter", -r);
  }
  return {};
}

bool UringBackend::next(BackendEvent& event) {
  returnHeldBuffer();
  for (;;) {
    if (batchAt_ == batchSize_) {
      if (batchSize_ > 0) io_uring_cq_advance(ring_.get(), batchSize_);
      batchAt_ = 0;
      batchSize_ = io_uring_peek_batch_cqe(ring_.get(), batch_, kCompletionBatch);
      if (batchSize_ == 0) return false;
    }
    if (translate(*batch_[batchAt_++], event)) return true;
  }
}

void UringBackend::stop() {
  if (!ring_) return;
  // From now on every completion is only counted, and next() reports none:
  // it takes what the last wait brought and the loop did not take, and
  // whatever has come since.
  stopping_ = true;
  BackendEvent ignored;
  next(ignored);
  // Every operation still in flight holds a reference to its file (the
  // poll of the accept set among them): cancel them all and wait for their
  // ends, so the sockets close when the loop closes its descriptors, not
  // some time later.
  if (io_uring_sqe* sqe = nextSqe()) {
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, tagged(nullptr, kIgnoreTag));
  }
  while (pendingOps_ > 0) {
    if (submitAndWait(WaitLimit{})) break;  // the ring is unusable; closing it cancels the rest
    next(ignored);
  }
}

bool UringBackend::translate(const io_uring_cqe& cqe, BackendEvent& event) {
  // A kernel without waits that time out by themselves gets a timeout
  // operation of liburing's own in its place: not ours to count.
  if (cqe.user_data == LIBURING_UDATA_TIMEOUT) return false;
  const bool last = (cqe.flags & IORING_CQE_F_MORE) == 0;
  if (last) --pendingOps_;
  const uint64_t data = io_uring_cqe_get_data64(&cqe);
  switch (tagOf(data)) {
    case kReceiveTag:
      return onReceive(*pointerOf<Channel>(data), cqe, event);
    case kSendTag:
      return onSend(pointerOf<SendSlot>(data), cqe.res, event);
    case kCancelTag: {
      Channel& channel = *pointerOf<Channel>(data);
      channel.marks &= static_cast<uint8_t>(~kCloseCancelled);
      return !stopping_ && releasedIfIdle(channel, event);
    }
    case kAcceptTag:
      if (last) acceptArmed_ = false;  // armed again before the next wait
      event.kind = BackendEvent::Kind::Accept;
      return !stopping_;
    case kInboxTag:
      if (last) inboxArmed_ = false;
      event.kind = BackendEvent::Kind::Inbox;
      return !stopping_;
    case kStopTag:
      stopArmed_ = false;
      // Readable: stop. A poll that failed (out of memory) is armed again.
      event.kind = BackendEvent::Kind::Stop;
      return !stopping_ && cqe.res > 0;
    case kIgnoreTag:
      break;
  }
  return false;
}

bool UringBackend::unwatchListener() {
  return listener_.unwatch();
}

bool UringBackend::watchListener() {
  return listener_.watch();
}

bool UringBackend::armPolls() {
  if (stopping_) return true;
  // The stop signal is seen once; hand-offs and the accept set again and again.
  const bool stop = armPoll(&stopArmed_, stopFd_, false, tagged(nullptr, kStopTag));
  const bool inbox = armPoll(&inboxArmed_, inboxFd_, true, tagged(nullptr, kInboxTag));
  const bool accept = armPoll(&acceptArmed_, acceptSet_.get(), true, tagged(nullptr, kAcceptTag));
  return stop && inbox && accept;
}

bool UringBackend::armPoll(bool* armed, int fd, bool multishot, uint64_t data) {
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

bool UringBackend::open(Channel& channel) {
  // The first read is outside the ring; a receive is armed once one is
  // waited for.
  channel.marks = kFirstWait;
  return true;
}

Received UringBackend::receiveNow(Channel& channel) {
  // A connection that ends with the reply to this read never needs a
  // receive on the ring, nor its cancellation.
  const ssize_t n = ::recv(channel.fd.get(), firstRead_.get(), kFirstReadSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Received{};
  // Something came: a receive waited for from now on is multishot.
  channel.marks &= static_cast<uint8_t>(~kFirstWait);
  return Received{n < 0 ? -1 : n, firstRead_.get()};
}

bool UringBackend::armReceive(Channel& channel) {
  if (stopping_) return false;
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  if ((channel.marks & kFirstWait) == 0) {
    io_uring_prep_recv_multishot(sqe, channel.fd.get(), nullptr, 0, 0);
  } else {
    // The socket was just found empty: wait for data before trying.
    io_uring_prep_recv(sqe, channel.fd.get(), nullptr, 0, 0);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, tagged(&channel, kReceiveTag));
  channel.marks = static_cast<uint8_t>((channel.marks & ~kFirstWait) | kReceiveArmed);
  return true;
}

void UringBackend::stopReceiving(Channel& channel) {
  if ((channel.marks & kReceiveArmed) == 0 || (channel.marks & kReceiveCancelled) != 0) return;
  if (io_uring_sqe* sqe = nextSqe()) {
    io_uring_prep_cancel64(sqe, tagged(&channel, kReceiveTag), 0);
    io_uring_sqe_set_data64(sqe, tagged(nullptr, kIgnoreTag));
    channel.marks |= kReceiveCancelled;
  }
}

bool UringBackend::onReceive(Channel& channel, const io_uring_cqe& cqe, BackendEvent& event) {
  if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
    channel.marks &= static_cast<uint8_t>(~(kReceiveArmed | kReceiveCancelled));
  }
  const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  if ((channel.marks & kClosed) != 0 || stopping_) {
    if (hasBuffer) recycleBuffer(id);
    return !stopping_ && releasedIfIdle(channel, event);
  }
  event = BackendEvent{};
  event.kind = BackendEvent::Kind::Channel;
  event.channel = &channel;
  if (cqe.res > 0 && hasBuffer) {
    // The buffer goes back to the kernel at the next event, whatever the
    // loop made of its bytes.
    event.received = Received{cqe.res, buffer(id)};
    heldBuffer_ = static_cast<int>(id);
    return true;
  }
  if (hasBuffer) recycleBuffer(id);
  // Nothing arrived (no buffer was free, or the receive was cancelled): the
  // loop arranges the next wait. Else the end of stream, or a failure (a
  // count without a buffer, too).
  if (cqe.res != -ENOBUFS && cqe.res != -ECANCELED) {
    event.received = Received{cqe.res == 0 ? 0 : -1, nullptr};
  }
  return true;
}

ssize_t UringBackend::send(Channel& channel, std::string_view bytes, SendKind kind) {
  if ((channel.marks & kSendArmed) != 0) return 0;  // queued behind the send in flight
  std::size_t sent = 0;
  if (!kind.queued && (kind.last || (channel.marks & kReceiveArmed) == 0)) {
    // Sent at once: the connection's last reply, so it can close in this
    // turn instead of waiting a turn for the send's completion; and a reply
    // to input that came outside the ring (a new connection's first
    // request), so a crowd of clients arriving together holds no send slots
    // that the loop would keep long after they went idle.
    const ssize_t n = sendNow(channel, bytes, kind);
    if (n < 0) return -1;
    sent = static_cast<std::size_t>(n);
    if (sent == bytes.size()) return n;
  }
  SendSlot* slot = nullptr;
  try {
    slot = slots_.take();
    slot->bytes.assign(bytes.substr(sent));
  } catch (const std::bad_alloc&) {
    if (slot != nullptr) slots_.giveBack(slot);
    if (sent == 0) throw;
    return -1;  // part of a reply is out: no other reply may follow it
  }
  slot->channel = &channel;
  slot->offset = 0;
  if (submitSend(slot)) return static_cast<ssize_t>(bytes.size());
  slots_.giveBack(slot);
  return -1;
}

bool UringBackend::submitSend(SendSlot* slot) {
  io_uring_sqe* sqe = nextSqe();
  if (sqe == nullptr) return false;
  Channel& channel = *slot->channel;
  const std::size_t left = slot->bytes.size() - slot->offset;
  io_uring_prep_send(sqe, channel.fd.get(), slot->bytes.data() + slot->offset, left, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, tagged(slot, kSendTag));
  channel.marks |= kSendArmed;
  channel.inFlight = static_cast<uint32_t>(left);
  return true;
}

bool UringBackend::onSend(SendSlot* slot, int result, BackendEvent& event) {
  Channel& channel = *slot->channel;
  const bool open = (channel.marks & kClosed) == 0 && !stopping_;
  if (result > 0) slot->offset += static_cast<std::size_t>(result);
  // The rest of a send the socket took in part.
  if (open && result > 0 && slot->offset < slot->bytes.size() && submitSend(slot)) return false;
  const bool whole = result > 0 && slot->offset == slot->bytes.size();
  channel.marks &= static_cast<uint8_t>(~kSendArmed);
  channel.inFlight = 0;
  slots_.giveBack(slot);
  if (!open) return !stopping_ && releasedIfIdle(channel, event);
  event = BackendEvent{};
  event.kind = BackendEvent::Kind::Channel;
  event.channel = &channel;
  event.writable = whole;
  event.failed = !whole;  // failed, or its rest could not be submitted
  return true;
}

bool UringBackend::await(Channel& channel, Await what) {
  switch (what) {
    case Await::Input:
    case Await::InputAndRoom:  // a send in flight reports its end by itself
      return (channel.marks & kReceiveArmed) != 0 || armReceive(channel);
    case Await::Room:
      stopReceiving(channel);
      return true;
    case Await::LastRoom:
      return true;  // what still arrives is counted and discarded
  }
  return true;
}

bool UringBackend::close(Channel& channel) {
  if ((channel.marks & kClosed) != 0) return false;
  channel.marks |= kClosed;
  if ((channel.marks & (kReceiveArmed | kSendArmed)) != 0 &&
      (channel.marks & kCloseCancelled) == 0 && !stopping_) {
    // The descriptor stays open until its operations have ended, so its
    // number cannot be reused by a new connection that the cancellation
    // would then hit. The peer is told the stream ended now, not then, right
    // behind the last reply; with a send still in flight there is no last
    // reply to follow. A shutdown that fails finds the connection gone
    // already (the peer reset it): there is nothing left to end.
    if ((channel.marks & kSendArmed) == 0) shutdownWrite(channel);
    if (io_uring_sqe* sqe = nextSqe()) {
      io_uring_prep_cancel_fd(sqe, channel.fd.get(), IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data64(sqe, tagged(&channel, kCancelTag));
      channel.marks |= kCloseCancelled;
    }
  }
  return (channel.marks & kInFlight) == 0;
}

bool UringBackend::releasedIfIdle(Channel& channel, BackendEvent& event) {
  if ((channel.marks & kClosed) == 0 || (channel.marks & kInFlight) != 0) return false;
  event = BackendEvent{};
  event.kind = BackendEvent::Kind::Released;
  event.channel = &channel;
  return true;
}

}  // namespace peerlet::server
