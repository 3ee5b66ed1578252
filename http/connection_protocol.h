#pragma once
// The HTTP/1.x protocol of one client connection, without the socket: bytes
// in, replies out. The event loop owns the socket and the buffers; this owns
// the parse state, and holds a parser only while a message is partly read.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/peer_address.h"
#include "http/request_parser.h"
#include "http/serve_mux.h"

namespace peerlet::http {

// Parser slots for the connections of one thread. Only connections in the
// middle of a message hold one, so idle connections cost no parser. At most
// kKeptSlots free slots are kept: after a crowd of slow clients leaves, the
// rest are freed.
class ParserPool {
 public:
  ParserPool();
  std::unique_ptr<RequestParser::Slot> acquire();
  // Keeps the slot for reuse, or frees it. Never allocates, so it can run
  // while memory is short.
  void release(std::unique_ptr<RequestParser::Slot> slot);

 private:
  static constexpr std::size_t kKeptSlots = 16;
  std::vector<std::unique_ptr<RequestParser::Slot>> free_;
};

// Per-thread scratch shared by all the connections one thread serves.
struct ProtocolContext {
  explicit ProtocolContext(const ServeMux& m) : mux(m) {}
  const ServeMux& mux;
  ParserPool parsers;
  std::string body;
  std::string location;
  char peerText[kPeerAddressMax];
  long now = 0;  // seconds since the epoch, for the Date header
};

class ConnectionProtocol {
 public:
  ConnectionProtocol() = default;
  ~ConnectionProtocol() { delete slot_; }
  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  // Parses as much of `input` as it can and appends the replies to `out`.
  // Returns how many bytes it consumed; the caller must present the rest
  // again, followed by whatever arrives next. Stops early once `out` holds
  // kOutputHighWater bytes or parsing is done.
  std::size_t consume(ProtocolContext& context, const sockaddr_in6& peer, std::string_view input,
                      std::string& out);

  // No more input will be parsed: the connection ends once `out` is sent.
  bool doneParsing() const { return doneParsing_; }

  // A message is partly received.
  bool midMessage() const { return slot_ != nullptr; }

  // Returns a held parser to the pool for reuse; one still held when the
  // protocol goes is freed with it.
  void returnParser(ProtocolContext& context);

  // Bytes of the unfinished message's text held: its request line and kept
  // fields. The caller adds the input it buffers for the connection.
  std::size_t heldBytes() const { return slot_ != nullptr ? slot_->textBytes() : 0; }

  // The process holds too much in unfinished requests and this one is the
  // largest: appends a 431 reply (unless parsing is done already)
  // and drops the message's text. No more input is parsed.
  void refuseOverBudget(ProtocolContext& context, std::string& out);

 private:
  // What one put of input into the parser leads to.
  enum class Fed {
    Parsed,    // go on to the checks on a complete header or message
    ShowNext,  // the window ended inside a line: put the next one
    Stop,      // all input seen, or the message refused
  };

  // The steps of consume(), one job each.
  // The parser of the current message, taking a slot when a message begins.
  RequestParser& parserForMessage(ProtocolContext& context);
  // How much of the `available` input the parser may see next, so the header
  // limit holds however the bytes arrive; 0 once the header is over budget,
  // after refusing it with 431.
  std::size_t headerWindow(ProtocolContext& context, RequestParser& parser, bool inHeader,
                           std::size_t available, std::string& out);
  // Puts `window` into the parser and adds what it took to `used`; maps
  // the parser's errors to 400 and 431. `allInput`: the window is all the
  // input there is.
  Fed feed(ProtocolContext& context, RequestParser& parser, bool inHeader, std::string_view window,
           bool allInput, std::size_t& used, std::string& out);
  // The checks once the header is complete; false when the message is
  // answered or refused already and parsing stops.
  bool headerDone(ProtocolContext& context, const sockaddr_in6& peer, std::string_view& peerText,
                  std::string& out);
  // The held slot, which the protocol holds no more.
  std::unique_ptr<RequestParser::Slot> takeSlot() {
    return std::unique_ptr<RequestParser::Slot>(std::exchange(slot_, nullptr));
  }
  // Answers a complete message, unless answered already, and frees its slot.
  void messageDone(ProtocolContext& context, const sockaddr_in6& peer, std::string_view& peerText,
                   std::string& out);

  // `peerText` is the peer's text in context.peerText, or empty until the
  // first reply of a consume() call makes it.
  void respond(ProtocolContext& context, const sockaddr_in6& peer, std::string_view& peerText,
               std::string& out);
  void refuse(ProtocolContext& context, int status, std::string& out);

  // Owned: given back to the pool by returnParser(), else freed with the
  // protocol. A plain pointer keeps the record that holds the protocol
  // standard-layout for every compiler.
  RequestParser::Slot* slot_ = nullptr;
  uint32_t headerBytes_ = 0;  // of the current message's header, consumed so far
  bool replied_ = false;
  bool doneParsing_ = false;
};

}  // namespace peerlet::http
