#pragma once
// Watches the order of a server's log lines and its replies: a test binary
// that uses this replaces send with one that, for a socket the server on
// `port` accepted, reads the service log before the reply goes to the
// system, and notes a reply that leaves while the log lacks the line of any
// reply sent so far, this one included. Only a test binary that lists it
// among its sources carries it; the service calls the system's send.
// Replies the server hands to io_uring go past it, so each watched reply
// should be a connection's only one.

#include <string>
#include <vector>

namespace peerlet::test {

class LoggedBeforeSent {
 public:
  // Until the watch ends every send goes straight to the system.
  LoggedBeforeSent(int port, const std::string& logPath);
  ~LoggedBeforeSent();
  LoggedBeforeSent(const LoggedBeforeSent&) = delete;
  LoggedBeforeSent& operator=(const LoggedBeforeSent&) = delete;

  // The addresses the replies sent so far named, in the order they left.
  std::vector<std::string> sent() const;
  // Each reply that left before the log held every line it should have, as
  // the address it named and the first address whose line was missing.
  std::vector<std::string> early() const;
};

}  // namespace peerlet::test
