// The HTTP protocol without a socket: bytes in, replies out. Each connection
// case runs on its input whole, split in two at every byte, and a byte at a
// time, and must give the same replies, byte for byte, however it arrives.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection_protocol.h"
#include "http/input_feed.h"
#include "http/limits.h"
#include "http/reply.h"
#include "http/serve_mux.h"

namespace peerlet::http {
namespace {

// Both constants are one instant: 784111777 seconds after the epoch is 08:49:37 GMT on 6 November
// 1994. Change them together, or every Date check in summarise() fails.
constexpr long kNow = 784111777;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Shows what the protocol handed the handler.
void echo(ResponseWriter& writer, const Request& request) {
  writer.write(request.method);
  writer.write(" ");
  writer.write(request.target);
  writer.write(request.version == 10 ? " 1.0 " : " 1.1 ");
  writer.write(request.remoteAddr);
  if (const std::string_view xff = request.headers.get("X-Forwarded-For"); !xff.empty()) {
    writer.write(" xff=");
    writer.write(xff);
  }
  writer.write("\n");
}

sockaddr_in6 testPeer() {
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(812);
  EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.7", &peer.sin6_addr), 1);
  return peer;
}

// What one way of cutting the input led to: all reply bytes in order, and whether the protocol had
// stopped parsing by the end.
struct Fed {
  std::string output;
  bool doneParsing = false;
};

// The unconsumed input between the pieces of a case.
struct PendingInput {
  std::string bytes;
  std::string_view view() const { return bytes; }
  void consume(std::size_t n) {
    EXPECT_LE(n, bytes.size());
    bytes.erase(0, n);
  }
};

// Feeds `pieces` of `input` as an event loop does (feedInput), as if the
// socket took every reply at once.
Fed feed(std::string_view input, const std::vector<std::size_t>& pieces) {
  static ServeMux mux = [] {
    ServeMux m;
    m.handle("/", echo);
    return m;
  }();
  static const sockaddr_in6 peer = testPeer();
  ProtocolContext context(mux);
  context.now = kNow;
  ConnectionProtocol protocol;
  Fed fed;
  PendingInput pending;
  std::string out;
  std::size_t offset = 0;
  for (const std::size_t piece : pieces) {
    const std::string_view bytes = input.substr(offset, piece);
    offset += piece;
    if (protocol.doneParsing()) {
      out.clear();
      EXPECT_EQ(protocol.consume(context, peer, bytes, out), 0u) << "input taken after the end";
      EXPECT_EQ(out, "");
      continue;
    }
    pending.bytes.append(bytes);
    EXPECT_EQ(feedInput(protocol, context, peer, pending, out,
                        [&](std::string_view replies) {
                          fed.output += replies;
                          return HandedOn::AllOut;
                        }),
              HandedOn::AllOut);
  }
  fed.doneParsing = protocol.doneParsing();
  protocol.returnParser(context);
  return fed;
}

// Looks a field up by its exact, case-sensitive name and returns a view into `head`, empty when
// the field is absent. The CRLF in the search keeps the name from matching in the middle of a
// line. The 4 skips that CRLF and the ": ", so the value of Date starts 8 bytes after the match.
std::string_view field(std::string_view head, std::string_view name) {
  const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// One line per reply: its status, then "-> location", "[connection]" and,
// for a 200, ": " and the body without its line feed, or "(no body)" when a
// HEAD reply leaves it out. The framing must hold: a Content-Length body of
// that length, or chunks, or the rest of the output.
std::vector<std::string> summarise(std::string_view output) {
  std::vector<std::string> replies;
  while (!output.empty()) {
    const std::size_t headEnd = output.find("\r\n\r\n");
    if (!output.starts_with("HTTP/1.1 ") || headEnd == std::string_view::npos) {
      ADD_FAILURE() << "not a reply: " << output;
      break;
    }
    // Keeps the CRLF of the last field, so that its value ends like the others; the 4 bytes
    // removed next include the empty line too.
    const std::string_view head = output.substr(0, headEnd + 2);
    output.remove_prefix(headEnd + 4);
    EXPECT_EQ(field(head, "Date"), kDate);
    // "HTTP/1.1 " is 9 bytes long, so the three status digits start at offset 9.
    std::string line(head.substr(9, 3));
    if (const std::string_view location = field(head, "Location"); !location.empty()) {
      line += " -> " + std::string(location);
    }
    if (const std::string_view connection = field(head, "Connection"); !connection.empty()) {
      line += " [" + std::string(connection) + "]";
    }
    std::string body;
    const std::string_view length = field(head, "Content-Length");
    if (field(head, "Transfer-Encoding") == "chunked") {
      std::size_t size = 0;
      // stoul() reads the hexadecimal size and stops at the CR: "801" gives 2049. It throws when
      // no digit is there, so a HEAD reply that announces chunks but carries none must not be
      // passed to this function.
      while ((size = std::stoul(std::string(output), nullptr, 16)) > 0) {
        output.remove_prefix(output.find("\r\n") + 2);
        body += output.substr(0, size);
        output.remove_prefix(size + 2);
      }
      // The output still starts with the "0" of the last chunk here, so this removes that line,
      // any trailers and the empty line.
      output.remove_prefix(output.find("\r\n\r\n") + 4);
    } else if (length.empty()) {
      // With neither chunks nor a length the body lasts until the connection ends, so no further
      // reply can follow it.
      body = output;
      output = {};
    } else if (output.empty() || output.starts_with("HTTP/1.1 ")) {
      // No bytes at all, or the next status line, where a body should start means a HEAD reply. A
      // length of 0 is complete as it stands: the reply to OPTIONS * is summarised as plain "200".
      // This works because no body in these tests begins with "HTTP/1.1 ".
      if (length != "0") line += " (no body)";
    } else {
      // substr() clamps, so a body cut short appears as shorter text in a 200's line. If the
      // stated length is too small, the leftover bytes fail the status line check on the next
      // pass.
      body = output.substr(0, std::stoul(std::string(length)));
      output.remove_prefix(body.size());
    }
    // Bodies of other statuses are dropped; the Replies test compares those byte for byte.
    if (line.starts_with("200") && !body.empty()) {
      if (body.ends_with('\n')) body.pop_back();
      line += ": " + body;
    }
    replies.push_back(line);
  }
  return replies;
}

// One connection's input and its outcome: `replies` in the form summarise() gives, and
// `doneParsing` for whether the protocol must have stopped taking bytes by the end.
struct ConnectionCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
  bool doneParsing;
};

std::string times(std::size_t n, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Whole, then split at each of `splits`, then (when `byteByByte`) one byte
// per piece: the same output every time.
void expectCase(const ConnectionCase& c, const std::vector<std::size_t>& splits, bool byteByByte) {
  SCOPED_TRACE(c.name);
  // Only the unsplit run is compared with the table. The other runs are compared with it as raw
  // bytes, which also catches differences that summarise() leaves out, such as the order of header
  // fields.
  const Fed whole = feed(c.input, {c.input.size()});
  EXPECT_EQ(summarise(whole.output), c.replies);
  EXPECT_EQ(whole.doneParsing, c.doneParsing);
  for (const std::size_t at : splits) {
    const Fed split = feed(c.input, {at, c.input.size() - at});
    // ASSERT returns from this function only: the first bad split ends the case, and the caller
    // goes on with the next one. A split point beyond the input would wrap the subtraction.
    ASSERT_EQ(split.output, whole.output) << "split at byte " << at;
    ASSERT_EQ(split.doneParsing, whole.doneParsing) << "split at byte " << at;
  }
  if (byteByByte) {
    // The parentheses matter: they make one piece of size 1 for each input byte, where braces
    // would make a list of just two pieces.
    const Fed bytes = feed(c.input, std::vector<std::size_t>(c.input.size(), 1));
    EXPECT_EQ(bytes.output, whole.output) << "a byte at a time";
    EXPECT_EQ(bytes.doneParsing, whole.doneParsing) << "a byte at a time";
  }
}

// Runs from 1 to size - 1, so neither piece is empty: the 27 bytes of kGet give 26 splits, and an
// input of one byte or none gives no split.
std::vector<std::size_t> everyByte(const std::string& input) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < input.size(); ++i) at.push_back(i);
  return at;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
// The reply to kGet as summarise() prints it: the status, then the line from echo() without its
// line feed.
const std::string kOk = "200: GET / 1.1 192.0.2.7:812";

TEST(ConnectionProtocolTable, AnswersEachCaseAlikeHoweverItsBytesArrive) {
  // A kGet at the end of an input is a probe. After a message body it must get its own reply,
  // which shows that the body was consumed to its exact end. After a request that ends the
  // connection it must get none, so the list holds one reply and the flag is true.
  const ConnectionCase cases[] = {
      {"one request", kGet, {kOk}, false},
      {"pipelined, each answered in order",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\n" + kGet,
       {"200: GET /a 1.1 192.0.2.7:812", "200 (no body)", kOk},
       false},
      {"forwarded address reaches the handler",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n\r\n",
       {kOk + " xff=203.0.113.9, 10.0.0.1"},
       false},
      {"HTTP/1.0 closes",
       "GET / HTTP/1.0\r\n\r\n" + kGet,
       {"200 [close]: GET / 1.0 192.0.2.7:812"},
       true},
      {"HTTP/1.0 asking to keep alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"200 [keep-alive]: GET / 1.0 192.0.2.7:812"},
       false},
      {"HTTP/1.1 asking to close",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + kGet,
       {"200 [close]: GET / 1.1 192.0.2.7:812"},
       true},
      {"non-canonical path", "GET //a/./b HTTP/1.1\r\nHost: h\r\n\r\n", {"301 -> /a/b"}, false},
      {"dot-dot with a query",
       "GET /a/../b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       {"301 -> /b?x=1"},
       false},
      {"absolute form",
       "GET http://h/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
       {"200: GET http://h/p?q 1.1 192.0.2.7:812"},
       false},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", {"200"}, false},
      {"asterisk for another method ends the connection",
       "GET * HTTP/1.1\r\nHost: h\r\n\r\n" + kGet,
       {"400 [close]"},
       true},
      {"body by length, then the next request",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + kGet,
       {"200: POST /p 1.1 192.0.2.7:812", kOk},
       false},
      {"chunked body with a trailer, then the next request",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nT: v\r\n\r\n" +
           kGet,
       {"200: POST /p 1.1 192.0.2.7:812", kOk},
       false},
      {"malformed chunk size: refused, never answered as fine",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"400 [close]"},
       true},
      {"transfer coding other than a final chunked",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"400 [close]"},
       true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {"400 [close]"}, true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {"400 [close]"}, true},
      {"HTTP/1.0 without Host is fine",
       "GET / HTTP/1.0\r\n\r\n",
       {"200 [close]: GET / 1.0 192.0.2.7:812"},
       true},
      {"lone LF line ends", "GET / HTTP/1.1\nHost: h\n\n", {"400 [close]"}, true},
      {"a lone LF after CRLF lines", "GET / HTTP/1.1\r\nHost: h\n\r\n", {"400 [close]"}, true},
      {"a lone LF for the empty line", "GET / HTTP/1.1\r\nHost: h\r\n\n", {"400 [close]"}, true},
      {"not HTTP", "HELLO\r\n\r\n", {"400 [close]"}, true},
      {"waiting for 100 Continue: answered at once, then closed",
       "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       {"200 [close]: POST /p 1.1 192.0.2.7:812"},
       true},
      {"unfinished request: no reply yet", "GET / HTTP/1.1\r\nHost: h\r\n", {}, false},
  };
  // A case of n bytes takes n + 1 runs: one whole, n - 1 split and one byte by byte. The work
  // grows with the square of the length, so long inputs belong in the tests below, which choose
  // their splits.
  for (const ConnectionCase& c : cases) expectCase(c, everyByte(c.input), true);
}

// Replies past the output high-water mark stop a consume() call early; the
// caller presents the rest again and every request is still answered once.
TEST(ConnectionProtocolTable, ResumesAfterBackPressureWithoutLosingARequest) {
  constexpr std::size_t kRequests = 1000;  // their replies pass kOutputHighWater
  const ConnectionCase c{"many pipelined", times(kRequests, kGet),
                         std::vector<std::string>(kRequests, kOk), false};
  // The middle split, 27 * 1000 / 2 + 3 = 13503, falls inside the 501st request, just after its
  // "GET". The last one leaves only the final line feed for the second piece.
  expectCase(c, {1, kGet.size() * kRequests / 2 + 3, c.input.size() - 1}, false);
}

// The header limit holds for the block as a whole, whether it arrives in one
// read or is split anywhere, the request line included.
TEST(ConnectionProtocolTable, HeaderLimitHoldsForTheWholeBlock) {
  // Spelled out rather than copied from kHeaderLimit, so that changing the limit stops the build
  // instead of silently moving the cases along with it.
  constexpr std::size_t kLimit = (1u << 20) + 4096;  // 1 MiB and the slack read beyond it
  static_assert(kHeaderLimit == kLimit);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  // Pads the X value until the block is exactly `total` bytes, the 4 being the closing CRLF pair.
  // `start` has 28 bytes, so a total of 1052672 takes 1052640 letters; a total under 32 would wrap
  // the unsigned subtraction.
  const auto header = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const std::string longLine = "GET /" + std::string(kHeaderLimit, 'a') + " HTTP/1.1\r\n";
  // The limit is inclusive: a block of kLimit bytes is answered and one more byte is refused. The
  // long chunk-size line gets 400 rather than 431, since it follows a header block that was short
  // and complete.
  const ConnectionCase cases[] = {
      {"at the limit", header(kLimit), {kOk}, false},
      {"one byte over", header(kLimit + 1), {"431 [close]"}, true},
      {"a request line longer than the limit", longLine, {"431 [close]"}, true},
      {"a chunk-size line longer than the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(kLimit, 'a') + "\r\n",
       {"400 [close]"},
       true},
  };
  for (const ConnectionCase& c : cases) {
    std::vector<std::size_t> splits = {1, start.size(), kHeaderLimit / 2};
    // Cuts from two bytes before the limit to two after it, as far as the input reaches. The block
    // of exactly kLimit bytes gets only kLimit - 2 and kLimit - 1, because a cut at its end would
    // leave an empty second piece.
    for (std::size_t at = kLimit - 2; at < c.input.size() && at <= kLimit + 2; ++at) {
      splits.push_back(at);
    }
    expectCase(c, splits, false);
  }
}

// Drives the protocol by hand, as feed() never calls refuseOverBudget(). The input stops inside
// the value of X, so the protocol must be holding text when the refusal comes.
TEST(ConnectionProtocolTable, RefusingOverBudgetAnswers431AndParsesNoMore) {
  ServeMux mux;
  ProtocolContext context(mux);
  context.now = kNow;
  ConnectionProtocol protocol;
  const sockaddr_in6 peer = testPeer();
  std::string out;
  const std::string_view partial = "GET / HTTP/1.1\r\nHost: h\r\nX: abc";
  protocol.consume(context, peer, partial, out);
  EXPECT_TRUE(protocol.midMessage());
  EXPECT_GT(protocol.heldBytes(), 0u);
  protocol.refuseOverBudget(context, out);
  EXPECT_EQ(summarise(out), std::vector<std::string>{"431 [close]"});
  EXPECT_TRUE(protocol.doneParsing());
  EXPECT_EQ(protocol.heldBytes(), 0u) << "the message's text stays held";
  out.clear();
  // These bytes would have completed the request; after the refusal they must be neither taken nor
  // answered.
  EXPECT_EQ(protocol.consume(context, peer, "\r\n\r\n", out), 0u);
  EXPECT_EQ(out, "");
  protocol.returnParser(context);
}

struct ReplyCase {
  const char* name;
  std::string bytes;
  std::string want;
};

// The framing values stand for the HTTP version, keeping the connection, and HEAD, in that order:
// {10, true, false} adds "Connection: keep-alive" and {11, true, true} drops the body. An empty {}
// acts like an HTTP/1.1 GET on a connection that stays open.
std::string okReply(std::string_view body, ReplyFraming framing) {
  std::string out;
  appendOkReply(out, body, framing, kDate);
  return out;
}

TEST(Replies, AreTheseBytes) {
  // The two bodies lie on either side of a switch in framing. 2048 bytes go out with a
  // Content-Length; 2049 go out as one chunk of hexadecimal 801, or, to HTTP/1.0, which has no
  // chunks, with "Connection: close" even though keeping alive was asked for.
  const std::string most(2048, 'x');  // the longest body sent with its length
  const std::string big = most + "x";
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
      "\r\n";
  // Has no status line, unlike `ok`: redirects put Location between the two, and each error has a
  // status of its own.
  const std::string plain =
      "Content-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) + "\r\n";
  const auto error = [](int status) {
    std::string out;
    appendErrorReply(out, status, ReplyFraming{11, false, false}, kDate);
    return out;
  };
  std::string empty, redirect;
  appendEmptyOkReply(empty, ReplyFraming{10, true, false}, kDate);
  std::string headRedirect;
  appendRedirectReply(redirect, "/a/b?x=1", ReplyFraming{}, kDate);
  appendRedirectReply(headRedirect, "/a/b", ReplyFraming{11, true, true}, kDate);
  // The texts are complete, so the order of fields counts as well. Content-Length includes the
  // line feed: "Moved Permanently" has 17 characters and is sent as 18, and the redirect for HEAD
  // states the same 18 with nothing after it.
  const ReplyCase cases[] = {
      {"body with its length", okReply("a\n", {}), ok + "Content-Length: 2\r\n\r\na\n"},
      {"HTTP/1.0 kept alive says so", okReply("a\n", {10, true, false}),
       ok + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\na\n"},
      {"HEAD leaves the body out", okReply("a\n", {11, true, true}),
       ok + "Content-Length: 2\r\n\r\n"},
      {"longest body with its length", okReply(most, {10, true, false}),
       ok + "Content-Length: 2048\r\nConnection: keep-alive\r\n\r\n" + most},
      {"long body chunked for HTTP/1.1", okReply(big, {}),
       ok + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + big + "\r\n0\r\n\r\n"},
      {"long body to HTTP/1.0 ends with the connection", okReply(big, {10, true, false}),
       ok + "Connection: close\r\n\r\n" + big},
      {"HEAD of a long body: chunked, without the chunks", okReply(big, {11, true, true}),
       ok + "Transfer-Encoding: chunked\r\n\r\n"},
      {"OPTIONS *", empty,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"redirect", redirect,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?x=1\r\n" + plain +
           "Content-Length: 18\r\n\r\nMoved Permanently\n"},
      {"redirect for HEAD", headRedirect,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n" + plain +
           "Content-Length: 18\r\n\r\n"},
      {"400", error(400),
       "HTTP/1.1 400 Bad Request\r\n" + plain +
           "Content-Length: 16\r\nConnection: close\r\n\r\n400 Bad Request\n"},
      {"404", error(404),
       "HTTP/1.1 404 Not Found\r\n" + plain +
           "Content-Length: 14\r\nConnection: close\r\n\r\n404 Not Found\n"},
      {"431", error(431),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + plain +
           "Content-Length: 36\r\nConnection: close\r\n\r\n"
           "431 Request Header Fields Too Large\n"},
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(c.bytes, c.want) << c.name;
}

void writeName(const char* name, ResponseWriter& writer) {
  writer.write(name);
}

TEST(ServeMuxTable, RoutesEachTarget) {
  ServeMux mux;
  // Each handler writes a different name, so the body tells which pattern was chosen. A pattern
  // ending in a slash covers the paths below it, and one without covers that path alone; "/a" fits
  // neither kind here and is not found.
  mux.handle("/a/", [](ResponseWriter& w, const Request&) { writeName("a-tree", w); });
  mux.handle("/a/exact", [](ResponseWriter& w, const Request&) { writeName("exact", w); });
  mux.handle("/b", [](ResponseWriter& w, const Request&) { writeName("b", w); });
  using Outcome = Routing::Outcome;
  struct Case {
    std::string_view method, target;
    Outcome outcome;
    std::string_view wrote;  // the handler's body, or the redirect's location
  };
  // The query, and the scheme and host of an absolute target, play no part in matching, but a
  // redirect keeps the query. Paths are cleaned before any pattern is looked up, so "/x/./y/" is
  // redirected although nothing is registered for "/x/y/".
  const Case cases[] = {
      {"GET", "/a/x", Outcome::Handled, "a-tree"},
      {"GET", "/a/exact", Outcome::Handled, "exact"},  // the longest pattern wins
      {"GET", "/a/exact/y", Outcome::Handled, "a-tree"},
      {"GET", "/b", Outcome::Handled, "b"},
      {"GET", "/b/", Outcome::NotFound, ""},  // "/b" matches only itself
      {"GET", "/a", Outcome::NotFound, ""},
      {"GET", "/", Outcome::NotFound, ""},
      {"GET", "/a/x?q=1", Outcome::Handled, "a-tree"},
      {"GET", "http://host/a/x?q", Outcome::Handled, "a-tree"},
      {"GET", "//a/./x", Outcome::Redirect, "/a/x"},
      {"GET", "/a/../b?x=1", Outcome::Redirect, "/b?x=1"},
      {"GET", "/x/./y/", Outcome::Redirect, "/x/y/"},  // a trailing slash stays
      {"GET", "a/x", Outcome::Redirect, "/a/x"},       // a leading slash is added
      {"GET", "/./\\host", Outcome::Redirect, "/%5Chost"},
      {"CONNECT", "/a/../x", Outcome::NotFound, ""},  // routed as "/", not cleaned
      {"OPTIONS", "*", Outcome::OptionsAsterisk, ""},
      {"GET", "*", Outcome::BadRequest, ""},
  };
  // Both strings are reused from case to case, so route() must also clear old text: "/b" leaves
  // "b" in the body, and the next case, "/b/", expects it empty.
  std::string body, location;
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    const Routing routing = mux.route(request, body, location);
    EXPECT_EQ(routing.outcome, c.outcome) << c.method << " " << c.target;
    // A redirect is judged by its location alone, every other outcome by the body, which must be
    // empty when no handler ran.
    EXPECT_EQ(c.outcome == Outcome::Redirect ? location : body, c.wrote)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace peerlet::http
