#pragma once
// One accepted connection as its event loop holds it. Kept small: an idle
// keep-alive client owns no buffers and no parser, only this record.

#include <netinet/in.h>

#include <cstdint>

#include "http/byte_buffer.h"
#include "http/connection_protocol.h"

namespace peerlet::http {

struct Client {
  int fd = -1;
  uint32_t interest = 0;  // the epoll events registered now
  uint32_t lingerDiscarded = 0;
  bool lingering = false;   // half-closed after a final reply; discarding input
  bool peerClosed = false;  // the client sent end of file
  sockaddr_in6 peer{};
  ConnectionProtocol protocol;
  ByteBuffer input;   // received bytes not yet consumed by the protocol
  ByteBuffer output;  // reply bytes the socket has not taken yet
};

}  // namespace peerlet::http
