// The event loops under the conditions a plain client rarely makes: more
// connections waiting than one turn accepts, sends the kernel takes only in
// part, allocations that fail, a loop past its first block of records. After
// each, what the clients held is given back: no socket of theirs left half
// closed, no descriptor left open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
  ASSERT_EQ(::setsockopt(server_->listenerFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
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
