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

RequestParser::Slot* ParserPool::acquire() {
  std::unique_ptr<RequestParser::Slot> slot;
  if (free_.empty()) {
    slot = std::make_unique<RequestParser::Slot>();
  } else {
    slot = std::move(free_.back());
    free_.pop_back();
  }
  slot->begin();  // a pooled slot was reset when it was released
  return slot.release();
}

void ParserPool::release(RequestParser::Slot* slot) {
  if (free_.size() == kKeptSlots) {
    delete slot;
    return;
  }
  slot->reset();
  free_.emplace_back(slot);
}

void ConnectionProtocol::release(ProtocolContext& context) {
  if (slot_ != nullptr) context.parsers.release(slot_);
  slot_ = nullptr;
}

std::size_t ConnectionProtocol::consume(ProtocolContext& context, const sockaddr_in6& peer,
                                        std::string_view input, std::string& out) {
  std::size_t used = 0;
  // The peer's text, made at the first reply of this call and kept for the
  // rest: a pipelining client sends many requests per read.
  std::string_view peerText;
  while (used < input.size() && !closing_ && out.size() < kOutputHighWater) {
    if (slot_ == nullptr) {
      slot_ = context.parsers.acquire();
      headerBytes_ = 0;
      replied_ = false;
    }
    RequestParser& parser = *slot_->parser;
    const bool inHeader = !parser.is_header_done();
    std::size_t budget = kHeaderLimit;
    if (inHeader) {
      // Beast applies its limit to what it has not consumed yet; the budget
      // left makes the limit hold for the header as a whole, however it arrives.
      if (headerBytes_ >= kHeaderLimit) {
        refuse(context, 431, out);
        break;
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
    const std::size_t available = input.size() - used;
    const std::size_t window = std::min(available, budget);
    boost::beast::error_code ec;
    const std::size_t n = parser.put(boost::asio::const_buffer(input.data() + used, window), ec);
    used += n;
    if (inHeader) headerBytes_ += static_cast<uint32_t>(n);
    if (ec == boost::beast::http::error::need_more) {
      if (window == available) break;  // all there is was seen: wait for more
      if (n > 0) continue;             // the window ended inside a line: show the next one
      // A line that does not end within a whole budget.
      refuse(context, inHeader ? 431 : 400, out);
      break;
    }
    if (ec) {
      refuse(context, ec == boost::beast::http::error::header_limit ? 431 : 400, out);
      break;
    }
    if (inHeader && parser.is_header_done()) {  // the put that completed the header
      if (parser.headerFault()) {
        refuse(context, 400, out);
        break;
      }
      // A client that waits for "100 Continue" would never send the body we
      // would have to skip: answer now, and close instead of waiting for it.
      if (parser.expectsContinue()) {
        respond(context, peer, peerText, out);
        break;
      }
      parser.eager(true);  // the body, if any, is parsed to its end and discarded
    }
    if (parser.is_done()) {
      // Replying only to a complete message keeps a request whose body turns
      // out malformed from being answered as if it were fine.
      if (!replied_) respond(context, peer, peerText, out);
      context.parsers.release(slot_);
      slot_ = nullptr;
    }
  }
  return used;
}

void ConnectionProtocol::refuseOverBudget(ProtocolContext& context, std::string& out) {
  if (!closing_) refuse(context, 431, out);
  // The slot stays held, so the connection still counts as mid-message and
  // its further input is discarded; only its memory goes now.
  if (slot_ != nullptr) slot_->reset();
}

void ConnectionProtocol::refuse(ProtocolContext& context, int status, std::string& out) {
  ReplyFraming framing;
  framing.keepAlive = false;
  appendErrorReply(out, status, framing, httpDate(context.now));
  closing_ = true;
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
  if (!framing.keepAlive) closing_ = true;
  // One huge forwarding header must not pin its size in the thread's scratch.
  constexpr std::size_t kKeptScratch = 64 * 1024;
  clearKeeping(context.body, kKeptScratch);
  clearKeeping(context.location, kKeptScratch);
}

}  // namespace peerlet::http
