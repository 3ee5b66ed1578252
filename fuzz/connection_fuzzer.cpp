// libFuzzer target: one client connection's bytes, cut into fuzzer-chosen
// pieces (fuzz_plan.h), through the real connection protocol (parser,
// multiplexer, the service's handler, reply writer) without a socket. Each
// input is fed twice, whole and in pieces, and each run must hold:
//   - the output is a sequence of well-formed HTTP/1.1 replies (strict
//     reader), with the fixed Date, known statuses and their fixed bodies,
//     redirects only to canonical paths on this site, and nothing after a
//     reply that says Connection: close; 400 and 431 always close;
//   - doneParsing() agrees with the last reply, and no input is taken after it;
//   - every reply the handler wrote carries exactly its body, the address and
//     one line feed, framed by length up to 2048 bytes; the address is the
//     peer or text the client sent, and the service log has one well-formed
//     "Handled request from <address>" line per such reply, in order;
//   - each reply's Content-Type is what trying every signature gives for its
//     body, and the sniffer's shortcut agrees with that on the raw input;
//   - no reply field and no log line carries a control character but tab;
//   - the unconsumed input never exceeds the header limit plus one piece.
// Both runs must give the same bytes, except that a header both malformed
// and too long may be refused as 400 in one and 431 in the other. A broken
// invariant aborts with a message.

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_plan.h"
#include "fuzz/log_capture.h"
#include "fuzz/response_reader.h"
#include "http/canonical_path.h"
#include "http/connection_protocol.h"
#include "http/input_feed.h"
#include "http/limits.h"
#include "http/mime_sniff.h"
#include "http/serve_mux.h"
#include "web/handler.h"

namespace peerlet::fuzz {
namespace {

// A fixed clock, so every Date header is the same.
constexpr long kNow = 784111777;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

struct HandledRequest {
  bool head = false;
  std::string body;  // as the handler wrote it
};

struct Peer {
  sockaddr_in6 address{};
  std::string text;  // how the reply and the log must show it
};

struct Run {
  std::string output;
  bool closing = false;
  std::vector<HandledRequest> handled;
  std::vector<std::string> logged;  // addresses of the log lines
  // Where the last reply starts in `output`, and its status; set by checkRun.
  std::size_t lastReplyAt = 0;
  int lastStatus = 0;
};

LogCapture logCapture;
http::ServeMux mux;
std::vector<Peer> peers;
std::vector<HandledRequest> handledNow;  // filled while one run is fed
// PEERLET_FUZZ_DUMP=1 prints each run's replies, to read what a reproducer does.
bool dumpRuns = false;

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "connection fuzzer: invariant broken: %.*s%s%.*s\n",
               static_cast<int>(what.size()), what.data(), detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The service's handler, with a note of what it wrote and for which method.
void recordingHandler(http::ResponseWriter& writer, const http::Request& request) {
  std::string body;
  http::ResponseWriter own(body);
  web::handler(own, request);
  writer.write(body);
  handledNow.push_back({request.method == "HEAD", std::move(body)});
}

Peer makePeer(const char* address, uint16_t port, uint32_t scope, std::string text) {
  Peer peer;
  peer.address.sin6_family = AF_INET6;
  peer.address.sin6_port = htons(port);
  peer.address.sin6_scope_id = scope;
  if (::inet_pton(AF_INET6, address, &peer.address.sin6_addr) != 1) fail("bad peer", address);
  peer.text = std::move(text);
  return peer;
}

void setUp() {
  dumpRuns = std::getenv("PEERLET_FUZZ_DUMP") != nullptr;
  logCapture.install();
  mux.handle("/", recordingHandler);
  constexpr uint32_t kZone = 4242;  // an interface index no test machine has
  char zoneName[IF_NAMESIZE];
  const std::string zone = ::if_indextoname(kZone, zoneName) ? zoneName : std::to_string(kZone);
  peers.push_back(makePeer("::ffff:192.0.2.7", 812, 0, "192.0.2.7:812"));
  peers.push_back(makePeer("fd00::5", 812, 0, "[fd00::5]:812"));
  peers.push_back(makePeer("::1", 65535, 0, "[::1]:65535"));
  peers.push_back(makePeer("fe80::1", 1, kZone, "[fe80::1%" + zone + "]:1"));
}

// The unconsumed input between the pieces of a stream.
struct PendingInput {
  std::string bytes;
  std::size_t lastUsed = 0;  // by the last consume() call
  std::string_view view() const { return bytes; }
  void consume(std::size_t n) {
    if (n > bytes.size()) fail("consumed more than it was given");
    bytes.erase(0, n);
    lastUsed = n;
  }
};

// Feeds the stream in `pieces` as an event loop does (feedInput), as if the
// socket took every reply at once.
Run feed(http::ProtocolContext& context, const Peer& peer, std::string_view stream,
         const std::vector<std::size_t>& pieces) {
  handledNow.clear();
  logCapture.clear();
  Run run;
  http::ConnectionProtocol protocol;
  static PendingInput pending;  // reused: its memory outlives one run
  static std::string out;
  pending.bytes.clear();
  std::size_t offset = 0;
  // Beast checks a header's fields as they arrive only until it first waits
  // for more; from then on it waits for the header's end. So an error one run
  // sees at once, the other may see only when the header ends: a client that
  // stops inside a message is taken to end it with an empty line.
  std::vector<std::size_t> lengths = pieces;
  lengths.push_back(kHeaderEnd.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t piece = lengths[i];
    const bool last = i + 1 == lengths.size();
    if (last && (!protocol.midMessage() || protocol.doneParsing())) break;
    const std::string_view bytes = last ? kHeaderEnd : stream.substr(offset, piece);
    offset += piece;
    if (protocol.doneParsing()) {
      out.clear();
      if (protocol.consume(context, peer.address, bytes, out) != 0 || !out.empty()) {
        fail("input consumed after doneParsing()");
      }
      continue;
    }
    pending.bytes.append(bytes);
    const http::HandedOn handed = http::feedInput(
        protocol, context, peer.address, pending, out, [&](std::string_view replies) {
          const bool heldBack = replies.size() >= http::kOutputHighWater &&
                                !pending.bytes.empty() && !protocol.doneParsing();
          if (heldBack && pending.lastUsed == 0) {
            fail("stopped for back-pressure without consuming anything");
          }
          run.output += replies;
          return http::HandedOn::AllOut;
        });
    if (handed != http::HandedOn::AllOut) fail("feeding ended other than with every reply out");
    if (!protocol.doneParsing() && pending.bytes.size() > http::kHeaderLimit + piece) {
      fail("unconsumed input grows past the header limit",
           std::to_string(pending.bytes.size()) + " bytes held");
    }
  }
  run.closing = protocol.doneParsing();
  protocol.returnParser(context);
  run.handled = std::move(handledNow);
  std::string error;
  if (!logCapture.handledAddresses(run.logged, error)) fail("service log", error);
  return run;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return {};
  }
}

// Short bodies carry their length; longer ones are chunked, or run to the
// connection's end.
void checkHandlerFraming(const ResponseHead& head, std::size_t bodySize) {
  if (bodySize <= http::kMaxContentLengthBody) {
    if (head.contentLength != bodySize) fail("short handler reply without its Content-Length");
  } else if (!head.chunked && !head.closeDelimited()) {
    fail("long handler reply with a Content-Length");
  }
}

void checkRedirect(const ResponseHead& head) {
  const std::string_view location = head.location;
  const std::string_view path = location.substr(0, location.find('?'));
  // "//host" or "/\host" would send the client to another site.
  if (!path.starts_with('/') || path.starts_with("//") || path.find('\\') != path.npos) {
    fail("redirect off the site", location);
  }
  // A redirect to a path that is itself redirected would loop.
  if (!http::isCanonicalPath(path)) fail("redirect to a non-canonical path", location);
}

// The fixed-text replies: redirects and errors.
void checkFixedReply(ResponseReader& reader, const ResponseHead& head) {
  const std::string expected = head.status == 301 ? std::string("Moved Permanently\n")
                                                  : std::to_string(head.status) + " " +
                                                        std::string(reasonFor(head.status)) + "\n";
  if (head.contentType != kPlainText) fail("error reply's Content-Type", head.contentType);
  if (head.contentLength != expected.size()) fail("error reply's Content-Length");
  if ((head.status == 400 || head.status == 431) && !head.closes()) {
    fail("a refused request leaves the connection open");
  }
  if (head.status == 301) checkRedirect(head);
  // A reply to HEAD has no body; then the next reply, or nothing, follows.
  const bool present = !reader.atEnd() && !reader.atResponse();
  std::string body;
  if (!reader.readBody(head, present, body)) fail("malformed reply body", reader.error());
  if (present && body != expected) fail("error reply's body", body);
}

bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// Runs of spaces, tabs, CRs and LFs as one space.
std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// The client's bytes, to look addresses up in.
class SentText {
 public:
  explicit SentText(std::string_view stream) : stream_(stream) {}

  // Whether `address` is text from the stream. The parser may unfold a value
  // continued on the next line (obs-fold), so folded white space counts as
  // one space.
  bool has(std::string_view address) {
    if (contains(stream_, address)) return true;
    if (!collapsed_) collapsed_ = collapseWhiteSpace(stream_);  // once per input
    return contains(*collapsed_, collapseWhiteSpace(address));
  }

 private:
  std::string_view stream_;
  std::optional<std::string> collapsed_;
};

void checkRun(Run& run, SentText& sent, const Peer& peer) {
  ResponseReader reader(run.output);
  std::size_t nextHandled = 0;
  bool lastCloses = false;
  ResponseHead head;
  std::string body;
  while (!reader.atEnd()) {
    if (lastCloses) fail("bytes after a reply with Connection: close");
    run.lastReplyAt = reader.offset();
    if (!reader.readHead(head)) fail("malformed reply", reader.error());
    run.lastStatus = head.status;
    if (head.date != kDate) fail("Date", head.date);
    if (reasonFor(head.status).empty() || head.reason != reasonFor(head.status)) {
      fail("unexpected status line", std::to_string(head.status) + " " + std::string(head.reason));
    }
    if (head.hasLocation != (head.status == 301)) fail("Location on a reply other than 301");
    if (head.status != 200) {
      checkFixedReply(reader, head);
    } else if (!head.hasContentType) {
      // "OPTIONS *", which the server answers itself.
      if (head.contentLength != 0u) fail("200 reply without Content-Type has a body");
    } else {
      if (nextHandled == run.handled.size()) fail("a 200 reply that no handler wrote");
      const HandledRequest& handled = run.handled[nextHandled++];
      checkHandlerFraming(head, handled.body.size());
      if (!reader.readBody(head, !handled.head, body)) fail("malformed reply body", reader.error());
      if (!handled.head && body != handled.body) fail("reply body differs from the handler's");
      if (head.contentType != http::sniffContentTypeTryingEverySignature(handled.body)) {
        fail("Content-Type differs from trying every signature", head.contentType);
      }
    }
    lastCloses = head.closes();
  }
  if (nextHandled != run.handled.size()) fail("a handler ran but its reply is missing");
  if (run.closing != lastCloses) fail("doneParsing() disagrees with the last reply");

  if (run.logged.size() != run.handled.size()) {
    fail("log lines and handled requests differ in number",
         std::to_string(run.logged.size()) + " vs " + std::to_string(run.handled.size()));
  }
  for (std::size_t i = 0; i < run.handled.size(); ++i) {
    const std::string& reply = run.handled[i].body;
    if (!reply.ends_with('\n')) fail("handler reply without its line feed");
    const std::string_view address = std::string_view(reply).substr(0, reply.size() - 1);
    if (address.ends_with('\n')) fail("handler reply with more than one line feed");
    if (address != run.logged[i]) fail("log line and reply name different addresses", address);
    if (address != peer.text && !sent.has(address)) {
      fail("address neither the peer nor anything the client sent", address);
    }
  }
}

void dump(const char* name, const Run& run) {
  std::fprintf(stderr, "---- %s run: %zu reply bytes, %zu handled, closing %d\n%s\n", name,
               run.output.size(), run.handled.size(), run.closing ? 1 : 0, run.output.c_str());
}

bool isRefusal(int status) {
  return status == 400 || status == 431;
}

void compareRuns(const Run& whole, const Run& split) {
  if (whole.output == split.output && whole.closing == split.closing) return;
  // A header that is both malformed and too long is refused either way, but
  // whether as 400 or 431 depends on where the parser first had to wait.
  const std::string_view before = std::string_view(whole.output).substr(0, whole.lastReplyAt);
  if (isRefusal(whole.lastStatus) && isRefusal(split.lastStatus) &&
      before == std::string_view(split.output).substr(0, split.lastReplyAt)) {
    return;
  }
  std::size_t at = 0;
  while (at < whole.output.size() && at < split.output.size() &&
         whole.output[at] == split.output[at]) {
    ++at;
  }
  fail("the same bytes in other pieces give other replies",
       "first difference at output byte " + std::to_string(at) + " (whole " +
           std::to_string(whole.output.size()) + ", pieces " + std::to_string(split.output.size()) +
           ")");
}

}  // namespace
}  // namespace peerlet::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  peerlet::fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace peerlet::fuzz;
  // Kept from one input to the next, so megabyte streams reuse their memory.
  static FuzzPlan plan;
  decodePlan(data, size, plan);
  // The sniffer's first-byte shortcut on arbitrary bytes, beside the bodies
  // the handler writes (checked with each reply).
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (peerlet::http::sniffContentType(raw) !=
      peerlet::http::sniffContentTypeTryingEverySignature(raw)) {
    fail("the sniffer's shortcut differs from trying every signature");
  }
  const Peer& peer = peers[plan.peer % peers.size()];
  // One context for both runs, like one loop serving two connections in
  // turn: the second run reuses the parser the first one returned.
  peerlet::http::ProtocolContext context(mux);
  context.now = kNow;
  Run whole = feed(context, peer, plan.stream, {plan.stream.size()});
  if (dumpRuns) dump("whole", whole);
  SentText sent(plan.stream);
  checkRun(whole, sent, peer);
  Run split = feed(context, peer, plan.stream, plan.pieces);
  if (dumpRuns) dump("pieces", split);
  checkRun(split, sent, peer);
  compareRuns(whole, split);
  return 0;
}
