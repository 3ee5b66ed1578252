// The HTTP server with the service's handler, in process, over loopback:
// routing, framing, errors and connection handling, from raw bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/netns.h"

namespace peerlet::test {
namespace {

// One IPv4 TCP socket of this network namespace, from /proc/net/tcp.
struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  int state = 0;             // the kernel's TCP state number
  unsigned long unread = 0;  // bytes received and not read
};
constexpr int kTimeWait = 6;
constexpr int kListen = 10;

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    TcpSocket s;
    s.localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    s.remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    s.state = std::stoi(state, nullptr, 16);
    s.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    sockets.push_back(s);
  }
  return sockets;
}

// Waits up to 30 s (a loaded machine running a sanitizer is slow) for
// `done`; returns its last answer.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads `count` replies without ever sleeping in the kernel, so the caller
// can close the moment the last has arrived, as a busy client would. Bounded
// by 10 s; false when they did not all come.
bool readRepliesAtOnce(int fd, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n < 0) continue;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    int complete = 0;
    for (Response r; complete < count && (r = parseResponse(got.substr(at))).complete; ++complete) {
      at += r.size;
    }
    if (complete == count) return true;
  }
  return false;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<InProcessServer>(host());
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  virtual std::string host() const { return "127.0.0.1"; }

  int connect() {
    std::string error;
    const int fd = connectTo(server_->host(), server_->port(), &error);
    EXPECT_GE(fd, 0) << error;
    return fd;
  }
  std::string peerText(int fd) const {
    const std::string h = server_->host();
    const std::string shown = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    return shown + ":" + std::to_string(localPort(fd));
  }
  // Sends bytes on a new connection and returns everything until the server closes.
  std::string sendAndReadAll(const std::string& bytes) {
    const int fd = connect();
    sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string got = readUntilClose(fd);
    ::close(fd);
    return got;
  }
  // Opens `count` connections at once, then asks on each in turn: every one
  // is answered as its own, twice, wherever it landed. Two connections
  // sharing a loop's record would not be.
  void serveABurst(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(connect());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(sendAll(
          fds[i], "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: b" + std::to_string(i) + "\r\n\r\n"));
    }
    for (int i = 0; i < count; ++i) {
      ResponseReader reader(fds[i]);
      EXPECT_EQ(reader.next().body, "b" + std::to_string(i) + "\n") << "connection " << i;
      // And the connection stays usable where it landed.
      ASSERT_TRUE(sendAll(fds[i], "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(reader.next().body, peerText(fds[i]) + "\n") << "connection " << i;
      ::close(fds[i]);
    }
  }

  std::unique_ptr<InProcessServer> server_;
};

class HTTPServerV6Test : public HTTPServerTest {
  std::string host() const override { return "::1"; }
};

TEST_F(HTTPServerTest, AnswersTheCallersAddressAndLogsIt) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Response r = readResponse(fd);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, peerText(fd) + "\n");
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.at("date").size(), 29u);
  EXPECT_NE(server_->log().find(" Handled request from " + peerText(fd) + "\n"), std::string::npos);
  ::close(fd);
}

TEST_F(HTTPServerV6Test, ShowsAnIPv6PeerInBrackets) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Response r = readResponse(fd);
  EXPECT_EQ(r.body, peerText(fd) + "\n");
  EXPECT_EQ(r.body.substr(0, 6), "[::1]:");
  ::close(fd);
}

struct RoutingCase {
  const char* name;
  std::string request;
  int status;
  std::string location;  // expected Location for redirects
  std::string body;      // "" means the caller's address
};

TEST_F(HTTPServerTest, RoutesEveryRequestFormAsTheServerMust) {
  const std::vector<RoutingCase> cases = {
      {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
      {"deep path with slash", "GET /deep/path/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
      {"any method and query", "DELETE /x/y?z=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
      {"empty segment and dot", "GET //a/./b HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/a/b", ""},
      {"dot-dot keeps query", "GET /a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/b?x=1", ""},
      {"backslash never leads off-site", "GET /./\\evil.example HTTP/1.1\r\nHost: x\r\n\r\n", 301,
       "/%5Cevil.example", ""},
      {"trailing slash kept", "GET /a/./ HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/a/", ""},
      {"absolute form routed by path", "GET http://h/a//b?q HTTP/1.1\r\nHost: h\r\n\r\n", 301,
       "/a/b?q", ""},
      {"absolute form canonical", "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", ""},
      {"CONNECT is not cleaned", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 200, "", ""},
      {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", "(empty)"},
      {"forwarded for, first entry",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n\r\n", 200, "",
       "203.0.113.9\n"},
      {"forwarded for, first of three",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: a, b, c\r\n\r\n", 200, "", "a\n"},
      {"real ip whole", "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: 198.51.100.4, 10.0.0.1\r\n\r\n",
       200, "", "198.51.100.4, 10.0.0.1\n"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, "", ""},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, c.request));
    const Response r = readResponse(fd);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", c.location);
    } else if (c.body == "(empty)") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, c.body.empty() ? peerText(fd) + "\n" : c.body);
    }
    ::close(fd);
  }
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
};

// Each refusal closes the connection, and nothing after the refused bytes
// is ever answered: a smuggled second request must not get a reply.
TEST_F(HTTPServerTest, RefusesMalformedAndAmbiguousRequestsAndCloses) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<RefusalCase> cases = {
      {"not HTTP", "hello\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"asterisk with GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked then length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "4\r\n\r\n0\r\n\r\n",
       400},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"coding not ending in chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: a\rb\r\n\r\n", 400},
      {"control byte in a kept value",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: a\x1b[2Jb\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: a\0b\r\n\r\n", 44),
       400},
      {"space in a field name", "GET / HTTP/1.1\r\nHost: x\r\nX Real-Ip: a\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip : a\r\n\r\n", 400},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = sendAndReadAll(c.request + smuggled);
    const Response r = parseResponse(got);
    ASSERT_TRUE(r.complete) << got;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close");
    EXPECT_EQ(r.size, got.size()) << "a second response followed the refusal";
  }
  EXPECT_EQ(server_->log().find("Handled request"), std::string::npos) << server_->log();
}

TEST_F(HTTPServerTest, KeepsAliveAndAnswersPipelinedRequestsInOrder) {
  const int fd = connect();
  std::string batch;
  for (int i = 0; i < 3; ++i) {
    batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nX-Real-Ip: r" +
             std::to_string(i) + "\r\n\r\n";
  }
  ASSERT_TRUE(sendAll(fd, batch));
  ResponseReader reader(fd);
  for (int i = 0; i < 3; ++i) {
    const Response r = reader.next();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "r" + std::to_string(i) + "\n");
  }
  // Still open after the batch.
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(reader.next().body, peerText(fd) + "\n");
  ::close(fd);
  const std::string log = server_->log();
  for (const char* line : {"from r0\n", "from r1\n", "from r2\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(HTTPServerTest, DiscardsRequestBodiesAndStaysInStep) {
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd,
                      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET / HTTP/1.1"
                      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n"
                      "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: third\r\n\r\n"));
  ResponseReader reader(fd);
  EXPECT_EQ(reader.next().body, peerText(fd) + "\n");
  EXPECT_EQ(reader.next().body, peerText(fd) + "\n");
  EXPECT_EQ(reader.next().body, "third\n");
  ::close(fd);
}

// Trailer fields come after the header a proxy rewrote, so any client can
// append them: they must never choose the address.
TEST_F(HTTPServerTest, TakesTheAddressFromTheHeaderNeverFromTrailers) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string header;   // kept fields of the header section
    std::string trailer;  // fields after the last chunk
    std::string address;  // "" means the caller's own
  };
  const std::vector<Case> cases = {
      {"forwarded-for trailer under a real ip", "X-Real-Ip: 10.0.0.1\r\n",
       "X-Forwarded-For: 6.6.6.6\r\n", "10.0.0.1"},
      {"real ip trailer without a header", "", "X-Real-Ip: 6.6.6.6\r\n", ""},
      {"forwarded-for in both", "X-Forwarded-For: 10.0.0.2\r\n",
       "X-Forwarded-For: 6.6.6.6\r\nX-Real-Ip: 6.6.6.7\r\n", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, chunked + c.header + "\r\n3\r\nabc\r\n0\r\n" + c.trailer + "\r\n"));
    const Response r = readResponse(fd);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    const std::string address = c.address.empty() ? peerText(fd) : c.address;
    EXPECT_EQ(r.body, address + "\n");
    EXPECT_NE(server_->log().find(" Handled request from " + address + "\n"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(server_->log().find("6.6.6."), std::string::npos) << server_->log();
}

// Each HEAD reply is followed on the same connection by the reply to a GET:
// a body sent for the HEAD, whatever its framing, would be read as the start
// of the next reply.
TEST_F(HTTPServerTest, HeadGetsTheHeadersWithoutTheBody) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* header;  // a header the HEAD reply must carry
    std::string value;
  };
  const std::vector<Case> cases = {
      {"short reply", "HEAD / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: abc\r\n\r\n", 200, "content-length",
       "4"},
      {"long reply",
       "HEAD / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: " + std::string(3000, 'a') + "\r\n\r\n", 200,
       "transfer-encoding", "chunked"},
      {"redirect", "HEAD //a HTTP/1.1\r\nHost: x\r\n\r\n", 301, "location", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, c.request + "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: next\r\n\r\n"));
    ResponseReader reader(fd);
    const Response head = reader.next(/*noBody=*/true);
    ASSERT_TRUE(head.complete);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers.count(c.header) ? head.headers.at(c.header) : "", c.value);
    const Response next = reader.next();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "next\n") << "the HEAD reply must not have carried a body";
    ::close(fd);
  }
}

TEST_F(HTTPServerTest, FramesLongBodiesByChunkingOrByClosing) {
  struct Case {
    std::size_t addressLength;
    const char* version;
    const char* framing;  // "length", "chunked" or "close"
  };
  // The body is the address plus a line feed: 2048 bytes is the last with a length.
  for (const Case& c : {Case{2047, "1.1", "length"}, Case{2048, "1.1", "chunked"},
                        Case{2047, "1.0", "length"}, Case{2048, "1.0", "close"}}) {
    SCOPED_TRACE(std::to_string(c.addressLength) + " over HTTP/" + c.version);
    const std::string address(c.addressLength, 'a');
    const std::string got = sendAndReadAll(std::string("GET / HTTP/") + c.version +
                                           "\r\nHost: x\r\nX-Real-Ip: " + address + "\r\n\r\n");
    const Response r = parseResponse(got);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, address + "\n");
    const std::string framing = r.headers.count("content-length")      ? "length"
                                : r.headers.count("transfer-encoding") ? "chunked"
                                                                       : "close";
    EXPECT_EQ(framing, c.framing);
  }
}

// An HTTP/1.0 connection stays open only when the client asks and the reply
// carries its length; otherwise the server closes it after the reply, without
// waiting for the client to close its side.
TEST_F(HTTPServerTest, HTTPOneZeroClosesUnlessAskedToKeepAlive) {
  struct Case {
    const char* name;
    std::string headers;
    std::string address;  // "" means the peer's
    bool staysOpen;
  };
  const std::string longAddress(2048, 'a');
  const std::vector<Case> cases = {
      {"no Connection field", "", "", false},
      {"keep-alive asked", "Connection: keep-alive\r\n", "", true},
      {"keep-alive asked, reply too long for a length",
       "Connection: keep-alive\r\nX-Real-Ip: " + longAddress + "\r\n", longAddress, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.0\r\n" + c.headers + "\r\n"));
    const std::string body = (c.address.empty() ? peerText(fd) : c.address) + "\n";
    if (c.staysOpen) {
      ResponseReader reader(fd);
      const Response first = reader.next();
      ASSERT_TRUE(first.complete);
      EXPECT_EQ(first.body, body);
      EXPECT_EQ(first.headers.at("connection"), "keep-alive");
      ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      const Response second = reader.next();
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(second.headers.at("connection"), "close");
    }
    bool closed = false;
    const std::string rest = readUntilClose(fd, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed) << "the server left the connection open";
    if (!c.staysOpen) {
      const Response r = parseResponse(rest);
      ASSERT_TRUE(r.complete) << rest;
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "close");
    } else {
      EXPECT_EQ(rest, "");
    }
    ::close(fd);
  }
}

TEST_F(HTTPServerTest, RefusesHeaderBlocksOverTheLimitHoweverTheyArrive) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  auto requestOfSize = [&](std::size_t total) {
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  // 1 MiB and the 4096 bytes of slack read beyond it.
  constexpr std::size_t kLimit = 1048576 + 4096;
  EXPECT_EQ(parseResponse(sendAndReadAll(requestOfSize(kLimit))).status, 200);
  EXPECT_EQ(parseResponse(sendAndReadAll(requestOfSize(kLimit + 1))).status, 431);

  // Many small fields sent one at a time: each is consumed as it completes,
  // yet the header as a whole is still limited.
  const int fd = connect();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  bool refused = false;
  for (std::size_t sent = 0; sent < 2 * kLimit && !refused; sent += field.size()) {
    refused = !sendAll(fd, field);
  }
  const Response r = readResponse(fd);
  EXPECT_EQ(r.status, 431);
  ::close(fd);
}

TEST_F(HTTPServerTest, ClosesInsteadOfWaitingForAnExpectedBody) {
  const std::string got = sendAndReadAll(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  const Response r = parseResponse(got);
  ASSERT_TRUE(r.complete) << got;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("connection"), "close");
}

TEST_F(HTTPServerTest, SniffsTheContentTypeOfEchoedHeaderText) {
  const Response r = exchange(server_->host(), server_->port(),
                              "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: <html>\r\n\r\n");
  EXPECT_EQ(r.body, "<html>\n");
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
}

// A burst of connections is spread over the event loops, some handed from
// the loop that accepted them to another; each is still served as its own.
TEST_F(HTTPServerTest, ServesEveryConnectionOfABurst) {
  serveABurst(300);
}

// A client that pipelines without reading is held back: once its replies
// back up, the server stops reading its requests, so what the client can
// hand to its socket stops growing. Once it reads, every request is
// answered, in order.
TEST_F(HTTPServerTest, HoldsBackAClientThatDoesNotReadAndAnswersAllOnceItDoes) {
  const int fd = connect();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  auto request = [](int n) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Real-Ip: n" + std::to_string(n) + "\r\n\r\n";
  };
  // Far more than the sockets' buffers on both sides and the server's
  // bounded queue of replies can hold.
  constexpr std::size_t kCap = 64u << 20;
  int requests = 0;
  std::string pending;  // the unsent rest of the requests made so far
  std::size_t accepted = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (accepted < kCap) {
    while (pending.size() < 65536) pending += request(requests++);
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      pending.erase(0, static_cast<std::size_t>(n));
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(500)) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  EXPECT_LT(accepted, kCap) << "the server went on reading from a client that never read";
  RecordProperty("bytes_accepted_before_the_hold", std::to_string(accepted));

  // Now the client reads: the requests still unsent go out as the server
  // takes them, and the replies come in the order asked.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  std::thread writer([&] { sendAll(fd, pending); });
  std::string wrong;
  const int answered = readNumberedReplies(fd, "n", requests, 65536, &wrong);
  EXPECT_EQ(wrong, "") << "reply " << answered;
  ::shutdown(fd, SHUT_RDWR);  // frees a writer the server no longer reads from
  writer.join();
  EXPECT_EQ(answered, requests);
  ::close(fd);
}

// A connection that ends with the server's reply ends at the server's
// initiative: its end of stream follows the reply at once, so a client that
// closes the moment it has its reply finds it there already, and the server,
// not the client, keeps the TIME_WAIT, as such clients need for their ports.
// Each request's last part is sent only once the server has read the first,
// so it arrives on a connection the server already waits on.
TEST_F(HTTPServerTest, EndsAConnectionFirstSoItKeepsTheTimeWait) {
  struct Case {
    const char* name;
    std::string first;
    std::string last;
    int replies;
  };
  const std::vector<Case> cases = {
      {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\n", "Connection: close\r\n\r\n", 1},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n", "\r\n", 1},
      {"refused request", "GET / HTTP/1.1\r\n", "Host: x\r\nHost: y\r\n\r\n", 1},
      {"close after a kept-alive request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2},
  };
  constexpr int kExchanges = 50;
  const int port = server_->port();
  int endedWithReply = 0;  // exchanges whose end of stream was there with the reply
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kExchanges; ++i) {
      const int fd = connect();
      ASSERT_TRUE(sendAll(fd, c.first));
      const int clientPort = localPort(fd);
      ASSERT_TRUE(waitFor([&] {
        for (const TcpSocket& s : tcpSockets()) {
          if (s.localPort == port && s.remotePort == clientPort) return s.unread == 0;
        }
        return false;  // not accepted yet
      })) << "the server never read the first part";
      ASSERT_TRUE(sendAll(fd, c.last));
      ASSERT_TRUE(readRepliesAtOnce(fd, c.replies));
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++endedWithReply;
      ::close(fd);  // at once, as a client that has its reply does
    }
  }
  // Once every connection has ended, count who holds its TIME_WAIT; a
  // connection both ends closed at once leaves one on each.
  const bool ended = waitFor([&] {
    for (const TcpSocket& s : tcpSockets()) {
      if ((s.localPort == port || s.remotePort == port) && s.state != kTimeWait &&
          s.state != kListen) {
        return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(ended) << "connections were still closing";
  int serverHeld = 0;
  int clientHeld = 0;
  for (const TcpSocket& s : tcpSockets()) {
    if (s.state != kTimeWait) continue;
    if (s.localPort == port) ++serverHeld;
    if (s.remotePort == port) ++clientHeld;
  }
  const int exchanges = static_cast<int>(cases.size()) * kExchanges;
  // The last reply and the end of stream leave in one segment, so this holds
  // for every exchange, however the machine schedules client and server.
  EXPECT_EQ(endedWithReply, exchanges) << "replies without the end of stream right behind them";
  EXPECT_GE(serverHeld * 10, exchanges * 9)
      << "the server held " << serverHeld << " TIME_WAIT sockets, the client " << clientHeld;
  EXPECT_LE(clientHeld * 10, exchanges) << "the client held " << clientHeld << " TIME_WAIT sockets";
  // However the operations of those connections ended, each record they
  // held is free again, and only once.
  serveABurst(300);
}

}  // namespace
}  // namespace peerlet::test
