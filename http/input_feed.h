#pragma once
// How a connection's input is fed to its ConnectionProtocol, written once for
// everyone who feeds one: the event loop, the protocol's tests and the fuzzer.
//
// consume() is called on all the input not consumed yet: the bytes an earlier
// call left come first, then what arrived since. A call stops early once its
// replies reach kOutputHighWater; they are handed on, and when every one of
// them is out at once the rest is fed at once, else not before the replies are
// out (the caller feeds again then). Once parsing is done nothing is fed.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/connection_protocol.h"
#include "http/limits.h"

namespace peerlet::http {

// What handing on one call's replies came to.
enum class HandedOn : uint8_t {
  AllOut,  // every reply is out: parsing goes on
  Queued,  // some wait for room: parsing waits until they are out
  Closed,  // the connection is closed: nothing may touch it any more
};

// Feeds `input` to `protocol`, handing each call's replies (in `out`, cleared
// before each call) to `handOn`, which returns a HandedOn. Returns AllOut once
// the input is used up, parsing is done, or the protocol waits for more bytes.
//
// `input` is the connection's unconsumed input: `view()` shows all of it and
// `consume(n)` drops its first n bytes, keeping the rest, which may lie in a
// buffer that the next call no longer sees, for the next feed.
template <class Input, class HandOn>
[[nodiscard]] HandedOn feedInput(ConnectionProtocol& protocol, ProtocolContext& context,
                                 const sockaddr_in6& peer, Input& input, std::string& out,
                                 HandOn&& handOn) {
  while (!protocol.doneParsing()) {
    out.clear();
    const std::size_t used = protocol.consume(context, peer, input.view(), out);
    input.consume(used);
    if (!out.empty()) {
      if (const HandedOn handed = handOn(std::string_view(out)); handed != HandedOn::AllOut) {
        return handed;
      }
    }
    // Not a stop for back-pressure: the protocol took what it could.
    if (out.size() < kOutputHighWater || used == 0 || input.view().empty()) break;
  }
  return HandedOn::AllOut;
}

}  // namespace peerlet::http
