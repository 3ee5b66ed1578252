#include "http/connection_protocol.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "common/kept_capacity.h"
#include "http/http_date.h"
#include "http/limits.h"
#include "http/reply.h"

namespace peerlet::http {

ParserPool::ParserPool() {
  free_.reserve(kKeptSlots);
}

std::unique_ptr<RequestParser::Slot> ParserPool::acquire() {
  std::unique_ptr<RequestParser::Slot> slot;
  if (free_.empty()) {
    slot = std::make_unique<RequestParser::Slot>();
  } else {
    slot = std::move(free_.back());
    free_.pop_back();
  }
  slot->begin();  // a pooled slot was reset when it was released
  return slot;
}

void ParserPool::release(std::unique_ptr<RequestParser::Slot> slot) {
  if (free_.size() == kKeptSlots) return;  // freed as it goes
  slot->reset();
  free_.push_back(std::move(slot));
}

void ConnectionProtocol::returnParser(ProtocolContext& context) {
  if (slot_ != nullptr) context.parsers.release(takeSlot());
}

std::size_t ConnectionProtocol::consume(ProtocolContext& context, const sockaddr_in6& peer,
                                        std::string_view input, std::string& out) {
  std::size_t used = 0;
  // The peer's text, made at the first reply of this call and kept for the
  // rest: a pipelining client sends many requests per read.
  std::string_view peerText;
  while (used < input.size() && !doneParsing_ && out.size() < kOutputHighWater) {
    RequestParser& parser = parserForMessage(context);
    const bool inHeader = !parser.is_header_done();
    const std::size_t available = input.size() - used;
    const std::size_t window = headerWindow(context, parser, inHeader, available, out);
    if (window == 0) break;
    const Fed fed =
        feed(context, parser, inHeader, input.substr(used, window), window == available, used, out);
    if (fed == Fed::Stop) break;
    if (fed == Fed::ShowNext) continue;
    if (inHeader && parser.is_header_done() && !headerDone(context, peer, peerText, out)) break;
    if (parser.is_done()) messageDone(context, peer, peerText, out);
  }
  return used;
}

RequestParser& ConnectionProtocol::parserForMessage(ProtocolContext& context) {
  if (slot_ == nullptr) {
    slot_ = context.parsers.acquire().release();
    headerBytes_ = 0;
    replied_ = false;
  }
  return *slot_->parser;
}

std::size_t ConnectionProtocol::headerWindow(ProtocolContext& context, RequestParser& parser,
                                             bool inHeader, std::size_t available,
                                             std::string& out) {
  std::size_t budget = kHeaderLimit;
  if (inHeader) {
    // Beast applies its limit to what it has not consumed yet; the budget
    // left makes the limit hold for the header as a whole, however it arrives.
    if (headerBytes_ >= kHeaderLimit) {
      refuse(context, 431, out);
      return 0;
    }
    budget = kHeaderLimit - headerBytes_;
    parser.header_limit(static_cast<std::uint32_t>(budget));
  }
  // Beast sees at most one budget of input at a time. Its own header limit
  // starts over after the request line, and in a chunked body it keeps a
  // chunk-size line or the trailer section unconsumed, without any limit,
  // until the line ends: the window bounds both by the header limit. It
  // starts where parsing stands, so the outcome does not depend on how the
  // bytes arrived.
  return std::min(available, budget);
}

ConnectionProtocol::Fed ConnectionProtocol::feed(ProtocolContext& context, RequestParser& parser,
                                                 bool inHeader, std::string_view window,
                                                 bool allInput, std::size_t& used,
                                                 std::string& out) {
  boost::beast::error_code ec;
  const std::size_t n = parser.put(boost::asio::const_buffer(window.data(), window.size()), ec);
  used += n;
  if (inHeader) headerBytes_ += static_cast<uint32_t>(n);
  if (ec == boost::beast::http::error::need_more) {
    if (inHeader && parser.hasBareLineFeed(window.substr(n), headerBytes_)) {
      refuse(context, 400, out);  // the header could never end
      return Fed::Stop;
    }
    if (allInput) return Fed::Stop;   // all there is was seen: wait for more
    if (n > 0) return Fed::ShowNext;  // the window ended inside a line: show the next one
    // A line that does not end within a whole budget.
    refuse(context, inHeader ? 431 : 400, out);
    return Fed::Stop;
  }
  if (ec) {
    refuse(context, ec == boost::beast::http::error::header_limit ? 431 : 400, out);
    return Fed::Stop;
  }
  return Fed::Parsed;
}

bool ConnectionProtocol::headerDone(ProtocolContext& context, const sockaddr_in6& peer,
                                    std::string_view& peerText, std::string& out) {
  RequestParser& parser = *slot_->parser;
  if (parser.headerFault()) {
    refuse(context, 400, out);
    return false;
  }
  // A client that waits for "100 Continue" would never send the body we
  // would have to skip: answer now, and close instead of waiting for it.
  if (parser.expectsContinue()) {
    respond(context, peer, peerText, out);
    return false;
  }
  parser.eager(true);  // the body, if any, is parsed to its end and discarded
  return true;
}

void ConnectionProtocol::messageDone(ProtocolContext& context, const sockaddr_in6& peer,
                                     std::string_view& peerText, std::string& out) {
  // Replying only to a complete message keeps a request whose body turns
  // out malformed from being answered as if it were fine.
  if (!replied_) respond(context, peer, peerText, out);
  context.parsers.release(takeSlot());
}

void ConnectionProtocol::refuseOverBudget(ProtocolContext& context, std::string& out) {
  if (!doneParsing_) refuse(context, 431, out);
  // The slot stays held, so the connection still counts as mid-message and
  // its further input is discarded; only its memory goes now.
  if (slot_ != nullptr) slot_->reset();
}

void ConnectionProtocol::refuse(ProtocolContext& context, int status, std::string& out) {
  ReplyFraming framing;
  framing.keepAlive = false;
  appendErrorReply(out, status, framing, httpDate(context.now));
  doneParsing_ = true;
}

void ConnectionProtocol::respond(ProtocolContext& context, const sockaddr_in6& peer,
                                 std::string_view& peerText, std::string& out) {
  replied_ = true;
  RequestParser& parser = *slot_->parser;
  Request& request = slot_->request;
  if (peerText.empty()) peerText = formatPeerAddress(peer, context.peerText);
  request.remoteAddr = peerText;

  ReplyFraming framing;
  framing.version = request.version;
  framing.headRequest = request.method == "HEAD";
  framing.keepAlive = parser.keep_alive() && !parser.expectsContinue();

  const std::string_view date = httpDate(context.now);
  const Routing routing = context.mux.route(request, context.body, context.location);
  switch (routing.outcome) {
    case Routing::Outcome::Handled:
      appendOkReply(out, context.body, framing, date);
      break;
    case Routing::Outcome::Redirect:
      appendRedirectReply(out, context.location, framing, date);
      break;
    case Routing::Outcome::OptionsAsterisk:
      appendEmptyOkReply(out, framing, date);
      break;
    case Routing::Outcome::NotFound:
      appendErrorReply(out, 404, framing, date);
      break;
    case Routing::Outcome::BadRequest:
      framing.keepAlive = false;
      appendErrorReply(out, 400, framing, date);
      break;
  }
  if (!framing.keepAlive) doneParsing_ = true;
  // One huge forwarding header must not pin its size in the thread's scratch.
  constexpr std::size_t kKeptScratch = 64 * 1024;
  clearKeeping(context.body, kKeptScratch);
  clearKeeping(context.location, kKeptScratch);
}

}  // namespace peerlet::http
