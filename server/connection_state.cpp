#include "server/connection_state.h"

#include "http/limits.h"

namespace peerlet::server {

using http::kOutputHighWater;

ConnectionState nextState(ConnectionState current, const ConnectionFacts& facts) {
  if (current == ConnectionState::Closed || facts.failed) return ConnectionState::Closed;
  if (current == ConnectionState::Draining) {
    return facts.peerClosed ? ConnectionState::Closed : ConnectionState::Draining;
  }
  if (facts.doneParsing || facts.peerClosed) {
    if (facts.unsent > 0) return ConnectionState::Finishing;
    if (facts.peerClosed || !facts.unreadInput) return ConnectionState::Closed;
    return ConnectionState::Draining;
  }
  return facts.unsent > kOutputHighWater ? ConnectionState::Writing : ConnectionState::Reading;
}

}  // namespace peerlet::server
