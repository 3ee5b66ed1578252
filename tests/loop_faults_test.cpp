// The event loops under the conditions a plain client rarely makes: more
// connections waiting than one turn accepts, sends the kernel takes only in
// part, allocations that fail, a loop past its first block of records. After
// each, what the clients held is given back: no socket of theirs left half
// closed, no descriptor left open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/uring_backend.h"
#include "support/failing_allocations.h"
#include "support/held_resources.h"
#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/netns.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

std::string request(const std::string& name) {
  return "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: " + name + "\r\n\r\n";
}

class LoopFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }

  // One loop, so every client lands on it.
  void serve(InProcessServer::Start when = InProcessServer::Start::Now) {
    server_ = std::make_unique<InProcessServer>("127.0.0.1", 1, when);
    ASSERT_TRUE(server_->ok()) << server_->error();
    if (when == InProcessServer::Start::Later) return;
    // Once a connection is served the loop has made all it keeps.
    const int probe = connect();
    ASSERT_NO_FATAL_FAILURE(expectAnswered(probe, "probe"));
    markBaseline(1);
    ::close(probe);
  }

  // What the server holds when the `open` connections now open are gone.
  void markBaseline(int open) {
    held_ = std::make_unique<HeldResources>(server_->port(), 2 * open);
  }

  int connect() {
    std::string error;
    const int fd = connectTo(server_->host(), server_->port(), &error);
    EXPECT_GE(fd, 0) << error;
    return fd;
  }

  // Sends one request on `fd` and checks its reply names `name`.
  void expectAnswered(int fd, const std::string& name) {
    ASSERT_TRUE(sendAll(fd, request(name)));
    const Response r = readResponse(fd);
    EXPECT_TRUE(r.complete && r.status == 200 && r.body == name + "\n")
        << name << ": status " << r.status << ", body " << r.body;
  }

  void closeAllAndCheckGivenBack(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
    EXPECT_EQ(held_->givenBack(), "");
  }

  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<HeldResources> held_;
};

// Lifts the soft descriptor limit to at least `needed`; false when the hard
// limit is below it.
bool allowDescriptors(rlim_t needed) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Many more connections than one turn takes are already waiting when the
// loop starts: each is answered without another connection arriving to
// wake the loop again.
TEST_F(LoopFaultTest, AnswersACrowdThatWaitedBeforeTheLoopRan) {
  constexpr int kWaiting = 200;
  ASSERT_NO_FATAL_FAILURE(serve(InProcessServer::Start::Later));
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) {
    fds.push_back(connect());
    ASSERT_TRUE(sendAll(fds.back(), request("w" + std::to_string(i))));
  }
  server_->start();
  for (int i = 0; i < kWaiting; ++i) {
    const Response r = readResponse(fds[i], false, 10s);
    ASSERT_TRUE(r.complete && r.body == "w" + std::to_string(i) + "\n")
        << "client " << i << " of " << kWaiting << " was not answered";
  }
  markBaseline(kWaiting);
  closeAllAndCheckGivenBack(fds);
}

// A small send buffer and a reader taking a little at a time: the kernel
// takes the server's sends only in part, and its reads stop and resume
// again and again. Every reply arrives whole and in order, and the
// connection is given back once the client leaves.
TEST_F(LoopFaultTest, KeepsRepliesWholeThroughPartialSendsAndGivesBackTheConnection) {
  constexpr int kRequests = 3000;
  constexpr int kConnections = 3;
  ASSERT_NO_FATAL_FAILURE(serve());
  const int small = 4096;
  // Accepted connections take their buffer sizes from the listener.
  ASSERT_TRUE(server_->setListenerOption(SOL_SOCKET, SO_SNDBUF, small));
  std::vector<int> fds;
  for (int c = 0; c < kConnections; ++c) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // A first exchange, so the later requests arrive on the loop's receive.
    ASSERT_NO_FATAL_FAILURE(expectAnswered(fd, "first"));
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += request("n" + std::to_string(i));
    std::thread writer([&] { sendAll(fd, batch); });
    std::string wrong;
    const int answered = readNumberedReplies(fd, "n", kRequests, 1024, &wrong);
    EXPECT_EQ(wrong, "") << "connection " << c << ", reply " << answered;
    if (answered < kRequests) ::shutdown(fd, SHUT_RDWR);  // frees the writer
    writer.join();
    ASSERT_EQ(answered, kRequests) << "connection " << c;
    ASSERT_NO_FATAL_FAILURE(expectAnswered(fd, "last"));
  }
  closeAllAndCheckGivenBack(fds);
}

// A loop's allocations fail while each of many keep-alive clients sends a
// request: each of those alone is turned away, and the loop receives and
// answers as before once memory is back, however many failures it met.
TEST_F(LoopFaultTest, ReceivesOnAfterManyAllocationFailures) {
  // More than the receive buffers a loop provides to the kernel.
  constexpr int kVictims = 100;
  ASSERT_NO_FATAL_FAILURE(serve());
  std::vector<int> fds;
  const int witness = connect();
  fds.push_back(witness);
  ASSERT_NO_FATAL_FAILURE(expectAnswered(witness, "before"));
  std::vector<int> victims;
  for (int i = 0; i < kVictims; ++i) {
    victims.push_back(connect());
    fds.push_back(victims.back());
    ASSERT_NO_FATAL_FAILURE(expectAnswered(victims.back(), "v" + std::to_string(i)));
  }
  long failed = 0;
  {
    const FailingAllocations failing;
    for (int i = 0; i < kVictims; ++i) {
      // The headers make the parser allocate.
      ASSERT_TRUE(sendAll(victims[i], "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n"));
      bool closed = false;
      const std::string got = readUntilClose(victims[i], 5s, &closed);
      ASSERT_TRUE(closed) << "victim " << i << " was not turned away; it got: " << got;
      EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 503 ", 0) == 0) << got;
    }
    failed = failing.failed();
  }
  EXPECT_GE(failed, kVictims) << "the loop did not run out of memory for each";
  ASSERT_NO_FATAL_FAILURE(expectAnswered(witness, "after"));
  closeAllAndCheckGivenBack(fds);
}

// `count` requests, each naming `prefix`, its number and padding, so each
// name is `length` bytes long and each reply as long as the next.
std::vector<std::string> paddedNames(const std::string& prefix, int count, std::size_t length) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(prefix + std::to_string(i) + "-");
    names.back().resize(length, 'x');
  }
  return names;
}

// The requests naming `names`; the last asks to close, so the connection
// ends after its reply, or earlier if a reply is cut.
std::string requestsFor(const std::vector<std::string>& names) {
  std::string batch;
  for (const std::string& name : names) batch += request(name);
  batch.insert(batch.size() - 2, "Connection: close\r\n");
  return batch;
}

// A client on 127.0.0.1:`port` whose receive buffer is `bytes` small: set
// before connecting, so the window it offers stays that small.
int connectWithSmallReceiveBuffer(int port, int bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Checks that `stream` is whole replies naming names[0], names[1], ... in
// order, perhaps followed by the cut-off start of the next one and then
// nothing: returns how many replies were whole, or -1 with *fault told why.
int wholeRepliesBeforeTheCut(std::string_view stream, const std::vector<std::string>& names,
                             std::string* fault) {
  std::size_t whole = 0;
  while (!stream.empty()) {
    const Response r = parseResponse(stream);
    if (!r.complete) break;
    if (whole == names.size() || r.status != 200 || r.body != names[whole] + "\n") {
      *fault = "reply " + std::to_string(whole) + " is not the one asked for: status " +
               std::to_string(r.status) + ", starting " +
               std::string(stream.substr(0, std::min<std::size_t>(stream.size(), 200)));
      return -1;
    }
    stream.remove_prefix(r.size);
    ++whole;
  }
  // What is left, if anything, is the start of the next reply alone.
  if (const std::size_t next = stream.find("HTTP/1.1", 1); next != std::string_view::npos) {
    const std::string_view after = stream.substr(next);
    *fault = "after " + std::to_string(whole) + " whole replies and " + std::to_string(next) +
             " bytes of the next, another reply: " + std::string(after.substr(0, after.find('\r')));
    return -1;
  }
  constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
  const std::size_t compared = std::min(stream.size(), kStatusLine.size());
  if (stream.substr(0, compared) != kStatusLine.substr(0, compared)) {
    *fault = "after " + std::to_string(whole) +
             " whole replies, not the start of one: " + std::string(stream.substr(0, compared));
    return -1;
  }
  return static_cast<int>(whole);
}

// The replies to a new connection's first bytes go out at once; the socket
// takes only part of them, and there is no memory to keep the rest. The
// connection closes behind the part that went, with nothing after it: an
// out-of-memory reply there would be read as the rest of the cut one.
TEST_F(LoopFaultTest, ClosesRightAfterAReplyCutForLackOfMemory) {
  // Requests and replies of about 2 KiB each, so that all of them fit the
  // loop's first read of a new connection (16 KiB on io_uring), but their
  // replies together are far more than the socket takes at once.
  constexpr int kRequests = 7;
  constexpr std::size_t kNameLength = 2000;
  ASSERT_NO_FATAL_FAILURE(serve());
  // A connection is accepted once its first bytes are in: each burst below
  // is read whole by the loop's first read, before any receive is armed.
  const int deferSeconds = 10;
  ASSERT_TRUE(server_->setListenerOption(IPPROTO_TCP, TCP_DEFER_ACCEPT, deferSeconds));
  std::vector<int> fds;
  // A larger burst first, with memory to spare and room to send it all:
  // the loop's buffers grow to what a burst needs, and are kept.
  const int warm = connect();
  ASSERT_GE(warm, 0);
  fds.push_back(warm);
  const std::vector<std::string> warmNames = paddedNames("w", kRequests + 1, kNameLength);
  std::string warmBurst;
  for (const std::string& name : warmNames) warmBurst += request(name);
  ASSERT_TRUE(sendAll(warm, warmBurst));
  ResponseReader reader(warm);
  for (const std::string& name : warmNames) {
    const Response r = reader.next();
    ASSERT_TRUE(r.complete && r.body == name + "\n") << "warm-up reply " << r.status;
  }

  const int small = 4096;
  ASSERT_TRUE(server_->setListenerOption(SOL_SOCKET, SO_SNDBUF, small));
  const int victim = connectWithSmallReceiveBuffer(server_->port(), 2048);
  ASSERT_GE(victim, 0) << std::strerror(errno);
  fds.push_back(victim);
  const std::vector<std::string> names = paddedNames("v", kRequests, kNameLength);
  // On io_uring the rest is copied into a send slot, which the failing
  // allocation hits. On epoll it is kept in the connection's output buffer,
  // a mapping of its own at this size, which no allocation here reaches: the
  // rest finds room there and every reply arrives whole.
  const bool restInASlot = server::uringAvailable();
  long failed = 0;
  {
    // Only a copy of the replies' unsent rest is this large; the loop's
    // buffers for one request already have their size.
    const FailingAllocations failing(4096, 1);
    ASSERT_TRUE(sendAll(victim, requestsFor(names)));
    // The client reads nothing until the copy has failed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (restInASlot && failing.failed() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    failed = failing.failed();
  }
  if (restInASlot) {
    ASSERT_EQ(failed, 1) << "the unsent rest found memory for itself";
  }
  bool closed = false;
  const std::string got = readUntilClose(victim, 10s, &closed);
  std::string fault;
  const int whole = wholeRepliesBeforeTheCut(got, names, &fault);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(got.find("HTTP/1.1 503"), std::string::npos) << "an out-of-memory reply came";
  EXPECT_TRUE(closed) << "the connection was not closed; got " << got.size() << " bytes";
  if (restInASlot) {
    EXPECT_LT(whole, kRequests) << "every reply went whole: none was cut";
  } else {
    EXPECT_EQ(whole, kRequests);
  }
  ASSERT_NO_FATAL_FAILURE(expectAnswered(warm, "after"));
  closeAllAndCheckGivenBack(fds);
}

// Past 512 clients a loop needs a new block of records; with no memory for
// it the new connection alone is closed, and the loop serves on.
TEST_F(LoopFaultTest, ClosesANewConnectionThatFindsNoMemoryForItsRecordAndServesOn) {
  constexpr int kMost = 700;
  if (!allowDescriptors(2 * kMost + 256)) GTEST_SKIP() << "the hard descriptor limit is too low";
  ASSERT_NO_FATAL_FAILURE(serve());
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) {
    fds.push_back(connect());
    ASSERT_NO_FATAL_FAILURE(expectAnswered(fds.back(), "c" + std::to_string(i)));
  }
  int refused = -1;
  {
    // Only a block of records is this large.
    const FailingAllocations failing(16 * 1024);
    for (int i = 400; i < kMost && refused < 0; ++i) {
      fds.push_back(connect());
      ASSERT_TRUE(sendAll(fds.back(), request("c" + std::to_string(i))));
      const Response r = readResponse(fds.back());
      if (!r.complete) {
        refused = i;
      } else {
        ASSERT_TRUE(r.complete && r.body == "c" + std::to_string(i) + "\n") << "client " << i;
      }
    }
    EXPECT_GE(failing.failed(), 1);
  }
  ASSERT_GE(refused, 0) << "no connection met the failed allocation";
  fds.push_back(connect());
  ASSERT_NO_FATAL_FAILURE(expectAnswered(fds.back(), "new"));
  ASSERT_NO_FATAL_FAILURE(expectAnswered(fds.front(), "old"));
  closeAllAndCheckGivenBack(fds);
}

}  // namespace
}  // namespace peerlet::test
