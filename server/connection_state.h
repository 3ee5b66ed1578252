#pragma once
// Where one connection stands. The event loop gathers the facts after each
// step of input or output and asks nextState where the connection goes; it
// then tells its backend what the new state waits for.

#include <cstddef>
#include <cstdint>

namespace peerlet::server {

enum class ConnectionState : uint8_t {
  Reading,    // parsing input as it comes; replies below the high-water mark
  Writing,    // more than kOutputHighWater of replies unsent: input waits
  Finishing,  // nothing more is parsed; the connection ends once replies are out
  Draining,   // final reply out, write side shut; input is discarded until end of file
  Closed,     // the loop closes the connection and frees its record
};

// What the loop knows of a connection when it settles its state.
struct ConnectionFacts {
  bool failed = false;       // a receive or send failed, or draining read too much
  bool peerClosed = false;   // the client sent end of file
  bool doneParsing = false;  // the protocol parses no more input (a final reply)
  std::size_t unsent = 0;    // reply bytes the socket has not taken
  bool unreadInput = false;  // input received but not parsed, or a message partly read
};

// The one transition function. A connection that ends while the client may
// still be sending (input left unparsed) drains instead of closing at once,
// so the client reads its reply instead of a connection reset.
ConnectionState nextState(ConnectionState current, const ConnectionFacts& facts);

}  // namespace peerlet::server
