#pragma once
// One accepted connection as its event loop holds it. Kept small: an idle
// keep-alive client owns no buffers and no parser, only this record.

#include <netinet/in.h>

#include <cstdint>

#include "common/owned_fd.h"
#include "http/byte_buffer.h"
#include "http/connection_protocol.h"
#include "http/connection_state.h"

namespace peerlet::http {

struct Client {
  OwnedFd fd;  // closed when the record is released
  ConnectionState state = ConnectionState::Reading;
  bool peerClosed = false;  // the client sent end of file
  // What the backend has asked the kernel for on this connection: the epoll
  // events registered, or the io_uring operations in flight.
  uint8_t watched = 0;
  uint32_t drained = 0;   // input bytes discarded while draining or closing
  uint32_t inFlight = 0;  // reply bytes handed to the kernel and not yet confirmed sent
  sockaddr_in6 peer{};
  ConnectionProtocol protocol;
  ByteBuffer input;   // received bytes not yet consumed by the protocol
  ByteBuffer output;  // reply bytes not yet handed to the kernel
};

}  // namespace peerlet::http
