#pragma once
// A raw HTTP client for tests: exact bytes out, exact bytes back.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace peerlet::test {

// Connects over TCP to host (an IPv4 or IPv6 literal, the latter perhaps
// with "%" and a zone's interface index) and port; -1 on failure
// with the reason in *error. The socket is blocking with a receive timeout.
int connectTo(const std::string& host, int port, std::string* error,
              const std::string& sourceHost = "");

// Port of the local end of a connected socket.
int localPort(int fd);

bool sendAll(int fd, std::string_view bytes);

// Reads until the peer closes or the timeout passes; returns what arrived.
// *closed, when given, tells whether the peer closed (else time ran out).
std::string readUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           bool* closed = nullptr);

struct Response {
  bool complete = false;  // a whole response was parsed
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names; last occurrence wins
  std::string body;                            // de-chunked
  std::size_t size = 0;                        // bytes the response took in the stream
};

// Parses one response from the start of `bytes`. For HEAD requests pass
// noBody. A response without length or chunking runs to the end of `bytes`.
Response parseResponse(std::string_view bytes, bool noBody = false);

// Reads responses one at a time from a connection, keeping bytes that
// arrived beyond the current response for the next.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}
  Response next(bool noBody = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_;
  std::string buffered_;
};

// Reads replies from `fd`, `chunk` bytes at most per read, while each is a
// 200 whose body is `prefix` and its number ("n0\n", "n1\n", ...), up to
// `count`; returns how many were. *wrong, when given, gets the first reply
// that was not.
int readNumberedReplies(int fd, const std::string& prefix, int count, std::size_t chunk = 65536,
                        std::string* wrong = nullptr);

// Whether bytes (a reply, or its end of file) wait to be read on `fd` now.
bool hasReplyWaiting(int fd);

// Reads one response from the socket (waiting up to timeout); bytes beyond it are dropped.
Response readResponse(int fd, bool noBody = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends `request` on a new connection and reads one response.
Response exchange(const std::string& host, int port, std::string_view request);

// Waits until something accepts connections on host:port.
bool waitForListener(const std::string& host, int port, std::chrono::milliseconds deadline);

}  // namespace peerlet::test
