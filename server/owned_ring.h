#pragma once
// An io_uring that is torn down when its owner goes, and the registration of
// a ring of provided buffers, taken back when it goes. Declared after its
// ring, a registration goes first; the buffers' memory, declared before
// both, outlives them.

#include <liburing.h>

namespace peerlet::server {

class OwnedRing {
 public:
  OwnedRing() = default;
  ~OwnedRing() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  OwnedRing(const OwnedRing&) = delete;
  OwnedRing& operator=(const OwnedRing&) = delete;

  // Sets the ring up (io_uring_queue_init_params) unless it is; 0, or the
  // negated errno of the failure.
  int init(unsigned entries, io_uring_params& params) {
    if (ready_) return 0;
    const int result = io_uring_queue_init_params(entries, &ring_, &params);
    ready_ = result == 0;
    return result;
  }

  explicit operator bool() const { return ready_; }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

class BufferRingRegistration {
 public:
  BufferRingRegistration() = default;
  ~BufferRingRegistration() {
    if (ring_ != nullptr) io_uring_unregister_buf_ring(ring_, group_);
  }
  BufferRingRegistration(const BufferRingRegistration&) = delete;
  BufferRingRegistration& operator=(const BufferRingRegistration&) = delete;

  // Registers the buffer ring `registration` describes with `ring`; 0, or
  // the negated errno of the failure.
  int registerIn(io_uring* ring, io_uring_buf_reg& registration) {
    const int result = io_uring_register_buf_ring(ring, &registration, 0);
    if (result == 0) {
      ring_ = ring;
      group_ = registration.bgid;
    }
    return result;
  }

 private:
  io_uring* ring_ = nullptr;
  int group_ = 0;
};

}  // namespace peerlet::server
