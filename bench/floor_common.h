// What the benchmark's two floor servers share: their command line, the
// listener, the threads, and the answer to a request head. A floor server
// does the least the job allows (find each head's end, send a fixed-form reply
// carrying the peer address, log one line per request), so it shows what the
// kernel allows; it is a yardstick, not hardened against hostile input.
//
// Usage of either floor: NAME PORT LOG_FILE
//   Listens on PORT of every IPv4 address, appends one "Handled request from"
//   line per request to LOG_FILE, and serves until it is killed. It runs one
//   event-loop thread per CPU it may run on.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace peerlet::bench::floor_server {

// How the threads listen: on one shared socket, or each on its own socket
// bound with SO_REUSEPORT to the same port.
enum class Listeners { kShared, kPerThread };

// Runs a floor server: parses PORT and LOG_FILE (printing the usage and
// exiting with status 1 when they are wrong), ignores SIGPIPE, raises the
// descriptor limit to its hard limit, opens the log for appending, and runs
// loop(listener, logFd) on one thread per CPU this process may run on, each
// listener non-blocking. The loops serve until the process is killed.
int serve(int argc, char** argv, Listeners listeners,
          const std::function<void(int listener, int logFd)>& loop);

// Prints "NAME: WHAT: strerror(errno)" and exits with status 1.
[[noreturn]] void failSystem(const char* what);

// The peer address as "a.b.c.d:port"; at most kMaxPeerLength characters.
constexpr std::size_t kMaxPeerLength = 21;
std::size_t formatPeer(const sockaddr_in& peer, char* out);

// The reply's Date text and the log's timestamp, kept per thread and
// recomputed only when the second changes.
class Clock {
 public:
  Clock();
  void tick();
  std::string_view httpDate() const { return {date_, dateLength_}; }
  std::string_view logStamp() const { return {stamp_, stampLength_}; }

 private:
  long second_ = -1;
  char date_[40] = {};
  std::size_t dateLength_ = 0;
  char stamp_[40] = {};
  std::size_t stampLength_ = 0;
};

struct Answered {
  std::size_t consumed = 0;  // bytes of whole heads answered
  bool closeAfter = false;   // the last head answered asks to end the connection
};

// Answers every complete head in `input`, in order: appends a reply per head
// to `replies` and a log line per head to `log`. Stops after a head that ends
// the connection (HTTP/1.0 without keep-alive, or "Connection: close").
Answered answerHeads(std::string_view input, std::string_view peer, const Clock& clock,
                     std::string& replies, std::string& log);

// Writes all of `lines` to the log in one write(2) (more only after a short
// write) and empties it; exits on a write error.
void writeLog(int fd, std::string& lines);

}  // namespace peerlet::bench::floor_server
