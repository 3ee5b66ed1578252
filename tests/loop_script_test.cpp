// The event loop's bookkeeping without sockets: a scripted backend plays the
// kernel, so each case sets up exactly the moment it is about (a send cut
// short, a receive that found no buffer, a close with operations in flight,
// the stop) and reads back every call the loop made. The socket tests drive
// the same paths through the real backends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.h"
#include "http/limits.h"
#include "http/serve_mux.h"
#include "server/accept_backoff.h"
#include "server/event_loop.h"
#include "server/head_budget.h"
#include "server/listener.h"
#include "support/scripted_backend.h"

namespace peerlet::test {
namespace {

using server::EventLoop;

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kLastGet = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

void answer(http::ResponseWriter& writer, const http::Request& request) {
  writer.write(request.target);
  writer.write(" ");
  writer.write(request.remoteAddr);
  writer.write("\n");
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Replies without their Date fields, which follow the clock.
std::string withoutDates(std::string replies) {
  for (std::size_t at = replies.find("\r\nDate: "); at != std::string::npos;
       at = replies.find("\r\nDate: ", at)) {
    replies.erase(at, replies.find("\r\n", at + 2) - at);
  }
  return replies;
}

std::string repeated(std::size_t times, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// One loop over a scripted backend, with everything a server would share
// with it. Connections are handed over as another loop would hand them, each
// with a descriptor of its own that is no socket.
class ScriptedLoop {
 public:
  ScriptedLoop() {
    mux_.handle("/", answer);
    auto backend = std::make_unique<ScriptedBackend>();
    backend_ = backend.get();
    const server::LoopShares shares{listener_, mux_, backoff_, acceptTurn_, heads_, -1};
    // No listener: the scripts bring no Accept event.
    loop_ = std::make_unique<EventLoop>(shares, -1, std::move(backend));
    const Error err = loop_->setUp({loop_.get()});
    EXPECT_FALSE(err) << err.text;
  }

  ScriptedBackend& backend() { return *backend_; }

  // Hands the loop a connection from 192.0.2.7:812; it is adopted at the
  // next inbox event.
  void connect() {
    OwnedFd fd(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(fd);
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(812);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.7", &peer.sin6_addr), 1);
    loop_->handOver(std::move(fd), peer);
  }

  // Runs the script to its end, as the server runs a loop.
  void play() {
    const Error err = loop_->run();
    EXPECT_FALSE(err) << err.text;
  }

  // Frees the loop, and its backend with it, as the server does after the
  // run; true when the descriptor of every connection it opened is closed
  // then.
  bool freeClosesEveryDescriptor(int connections) {
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) fds.push_back(backend_->descriptorOf(c));
    backend_ = nullptr;
    loop_.reset();
    return std::none_of(fds.begin(), fds.end(), [](int fd) { return ::fcntl(fd, F_GETFD) != -1; });
  }

 private:
  server::Listener listener_;
  http::ServeMux mux_;
  server::AcceptBackoff backoff_;
  std::mutex acceptTurn_;
  server::HeadBudget heads_{std::size_t{1} << 30};
  ScriptedBackend* backend_ = nullptr;
  std::unique_ptr<EventLoop> loop_;
};

using Script = ScriptedBackend;

TEST(LoopScript, AdoptsAHandedOverConnectionAndAnswersWhatItHoldsAtOnce) {
  ScriptedLoop loop;
  Script& script = loop.backend();
  loop.connect();
  script.willReceive(0, kGet);
  script.turn({Script::inbox()});
  script.willReceiveEnd(0);
  script.turn({Script::readable(0)});
  loop.play();
  // Answered in the turn it arrived, without a round through the wait; the
  // end of stream closes it, and its record (with the descriptor) is freed.
  EXPECT_EQ(script.callsOn(0), (std::vector<std::string>{"open", "receive", "send", "await Input",
                                                         "receive", "close"}));
  EXPECT_EQ(countOf(script.sent(0), "HTTP/1.1 200 OK\r\n"), 1u);
  EXPECT_NE(script.sent(0).find("/ 192.0.2.7:812\n"), std::string::npos) << script.sent(0);
  EXPECT_FALSE(script.descriptorOpen(0));
  EXPECT_EQ(script.faults(), std::vector<std::string>{});
}

TEST(LoopScript, StopsReadingWhileRepliesOverTheHighWaterMarkWaitAndResumesOnceTheyAreOut) {
  // Enough pipelined requests that their replies pass the high-water mark
  // many times over; the socket first takes nothing.
  constexpr std::size_t kRequests = 3000;
  ScriptedLoop loop;
  Script& script = loop.backend();
  loop.connect();
  script.willReceive(0, repeated(kRequests, kGet));
  script.willTake(0, 0);
  script.turn({Script::inbox()});
  script.turn({Script::writable(0)});
  script.turn({Script::readable(0)});
  script.willReceiveEnd(0);  // after every request
  script.turn({Script::readable(0)});
  loop.play();
  const std::vector<std::string> calls = script.callsOn(0);
  ASSERT_GE(calls.size(), 4u);
  // One receive, replies past the mark queued, and no input wanted until
  // they are out.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"open", "receive", "send", "await Room"}));
  EXPECT_EQ(calls[4], "send queued");
  // Nothing more was parsed while they waited: what waited is what was offered.
  ASSERT_GE(script.offered(0).size(), 2u);
  EXPECT_GE(script.offered(0)[0], http::kOutputHighWater);
  EXPECT_EQ(script.offered(0)[1], script.offered(0)[0]);
  EXPECT_EQ(countOf(script.sent(0), "HTTP/1.1 200 OK\r\n"), kRequests);
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(script.faults(), std::vector<std::string>{});
}

TEST(LoopScript, ASendCutShortSendsItsRestBeforeAnyLaterReply) {
  // What the replies are when the socket takes everything at once.
  std::string whole;
  {
    ScriptedLoop loop;
    Script& script = loop.backend();
    loop.connect();
    script.willReceive(0, kGet);
    script.turn({Script::inbox()});
    script.willReceive(0, kGetB);
    script.turn({Script::readable(0)});
    loop.play();
    whole = withoutDates(script.sent(0));
    ASSERT_EQ(countOf(whole, "HTTP/1.1 200 OK\r\n"), 2u);
  }
  ScriptedLoop loop;
  Script& script = loop.backend();
  loop.connect();
  script.willReceive(0, kGet);
  script.willTake(0, 10);
  script.turn({Script::inbox()});
  // The next request arrives while the rest of the first reply waits.
  script.willReceive(0, kGetB);
  script.turn({Script::readable(0)});
  script.turn({Script::writable(0)});
  loop.play();
  EXPECT_EQ(script.callsOn(0),
            (std::vector<std::string>{"open", "receive", "send", "await InputAndRoom", "receive",
                                      "await InputAndRoom", "send queued", "await Input"}));
  EXPECT_EQ(withoutDates(script.sent(0)), whole);
  EXPECT_EQ(script.faults(), std::vector<std::string>{});
}

TEST(LoopScript, AReceiveThatFoundNoBufferWaitsAgainAndAFailedOneCloses) {
  struct Case {
    const char* name;
    Script::Event event;
    std::vector<std::string> calls;  // its bytes arrive next while it is open
  };
  const Case cases[] = {
      {"no buffer was free: nothing arrived",
       Script::Event{.connection = 0},
       {"open", "receive", "await Input", "await Input", "send", "await Input"}},
      {"the receive failed",
       Script::Event{.connection = 0, .receiveFailed = true},
       {"open", "receive", "await Input", "close"}},
      {"the end of stream",
       Script::Event{.connection = 0, .end = true},
       {"open", "receive", "await Input", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoop loop;
    Script& script = loop.backend();
    loop.connect();
    script.turn({Script::inbox()});  // the first receive finds nothing
    script.turn({c.event});
    if (c.calls.back() != "close") script.turn({Script::receivedBytes(0, kGet)});
    loop.play();
    EXPECT_EQ(script.callsOn(0), c.calls);
    EXPECT_EQ(script.faults(), std::vector<std::string>{});
  }
}

TEST(LoopScript, AConnectionClosedWithOperationsInFlightIsFreedOnlyAtItsRelease) {
  ScriptedLoop loop;
  Script& script = loop.backend();
  loop.connect();
  loop.connect();
  script.keepsOnClose(0);
  script.willReceive(0, kLastGet);
  script.willReceive(1, kGet);
  script.turn({Script::inbox()});
  script.willReceiveNothing(1);
  script.turn({Script::readable(1)});  // between the close and the release
  script.turn({Script::released(0)});
  script.willReceiveEnd(1);
  script.turn({Script::readable(1)});
  loop.play();
  const std::vector<std::string> calls = script.callsOn(0);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
  EXPECT_EQ(countOf(script.sent(0), "HTTP/1.1 200 OK\r\n"), 1u);
  // The script's release found the descriptor open, and the next wait found
  // it closed (the backend notes either breach).
  EXPECT_FALSE(script.descriptorOpen(0));
  EXPECT_EQ(script.faults(), std::vector<std::string>{});
}

TEST(LoopScript, TheStopEndsTheTurnAndTheRecordsAreFreedAfterTheBackendStopped) {
  ScriptedLoop loop;
  Script& script = loop.backend();
  loop.connect();
  loop.connect();
  script.willReceive(0, kGet);
  script.willReceiveNothing(1);
  script.willReceive(1, kGet);
  script.turn({Script::inbox()});
  script.turn({Script::stopSignal(), Script::readable(1)});
  script.turn({Script::readable(0)});
  loop.play();
  const std::vector<std::string>& calls = script.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
  // Nothing of the turn after the stop is taken, and no turn follows it.
  EXPECT_EQ(script.callsOn(1), (std::vector<std::string>{"open", "receive", "await Input"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "wait"), 2);
  // The backend's stop found every descriptor open (it notes a breach).
  EXPECT_EQ(script.faults(), std::vector<std::string>{});
  EXPECT_TRUE(loop.freeClosesEveryDescriptor(2));
}

}  // namespace
}  // namespace peerlet::test
