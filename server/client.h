#pragma once
// One accepted connection as its event loop holds it. Kept small: an idle
// keep-alive client owns no buffers and no parser, only this record.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "http/connection_protocol.h"
#include "server/backend.h"
#include "server/byte_buffer.h"
#include "server/connection_state.h"
#include "server/head_budget.h"

namespace peerlet::server {

using http::ConnectionProtocol;

struct Client {
  Channel channel;  // the socket, as the backend handles it; closed when the record is released
  uint32_t drained = 0;  // input bytes discarded while draining or finishing
  // The peer as the reply and the log name it, kept without the parts of a
  // sockaddr_in6 that never vary (family) or never matter here (flow label):
  // 22 bytes in place of 28, which lets the record shrink by 8.
  uint32_t peerScope = 0;  // sin6_scope_id
  in6_addr peerAddress{};  // IPv4 peers as IPv4-mapped addresses
  in_port_t peerPort = 0;  // network byte order
  ConnectionState state = ConnectionState::Reading;
  bool peerClosed = false;  // the client sent end of file
  ConnectionProtocol protocol;
  HeadAccount headAccount;  // the unfinished request's entry in the loop's HeadLedger
  ByteBuffer input;         // received bytes not yet consumed by the protocol
  ByteBuffer output;        // reply bytes not yet handed to the kernel

  void setPeer(const sockaddr_in6& peer) {
    peerScope = peer.sin6_scope_id;
    peerAddress = peer.sin6_addr;
    peerPort = peer.sin6_port;
  }
  sockaddr_in6 peer() const {
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = peerPort;
    peer.sin6_addr = peerAddress;
    peer.sin6_scope_id = peerScope;
    return peer;
  }
};
// An idle connection costs this record and nothing else of the loop's.
static_assert(sizeof(Client) <= 112, "an idle connection's record grew");

// The loop finds a record from the channel a backend event names.
static_assert(std::is_standard_layout_v<Client> && offsetof(Client, channel) == 0,
              "a channel must be its record's first member");
inline Client* clientOf(Channel* channel) {
  return reinterpret_cast<Client*>(channel);
}
// And from the account its HeadLedger names.
inline Client* clientOf(HeadAccount* account) {
  return reinterpret_cast<Client*>(reinterpret_cast<char*>(account) -
                                   offsetof(Client, headAccount));
}

}  // namespace peerlet::server
