#include "http/request_parser.h"

#include <strings.h>

#include <boost/beast/http/error.hpp>

#include "common/kept_capacity.h"
#include "http/byte_groups.h"
#include "http/limits.h"

namespace peerlet::http {
namespace beast_http = boost::beast::http;

namespace {

// Field values may hold visible characters, spaces, tabs and obs-text only.
// Anything else (a bare CR, NUL, ESC ...) would let a client forge log lines
// or send terminal escapes through the reply and the log.
// Only a group that may hold a byte below 0x20 or DEL is looked at byte by byte.
bool hasControlCharacter(std::string_view value) {
  return anyByte(
      value,
      [](std::uint64_t group) { return mayHoldByteBelow(group, 0x20) || mayHoldByte(group, 0x7f); },
      [](unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7f; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A pooled slot keeps this much string capacity for the next message; more
// would let a few huge requests pin their memory in every pooled slot.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

void ParserSlot::begin() {
  parser.emplace(*this);
}

void ParserSlot::reset() {
  parser.reset();
  clearKeeping(method, kKeptCapacity);
  clearKeeping(target, kKeptCapacity);
  request.headers.clear(kKeptCapacity);
  request.method = {};
  request.target = {};
  request.remoteAddr = {};
}

std::size_t ParserSlot::textBytes() const {
  return method.size() + target.size() + request.headers.size();
}

RequestParser::RequestParser(Slot& slot) : slot_(slot) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  body_limit(boost::none);  // bodies are discarded as they arrive, so any size is fine
  eager(false);             // stop after the header so the reply can be made first
}

bool RequestParser::hasBody() const {
  return chunked() || content_length().value_or(0) > 0;
}

bool RequestParser::hasBareLineFeed(std::string_view unconsumed, std::size_t offset) {
  // Beast consumes whole lines only, so what it consumed ends with an LF
  // after its CR: an LF first in `unconsumed` is bare.
  std::size_t at = lineFeedsCheckedTo_ > offset ? lineFeedsCheckedTo_ - offset : 0;
  while (at < unconsumed.size()) {
    const std::size_t lf = unconsumed.find('\n', at);
    if (lf == std::string_view::npos) break;
    if (lf == 0 || unconsumed[lf - 1] != '\r') return true;
    at = lf + 1;
  }
  lineFeedsCheckedTo_ = offset + unconsumed.size();
  return false;
}

bool RequestParser::headerFault() const {
  // HTTP/1.1 requires exactly one Host field; HTTP/1.0 allows none, never two.
  if (hostFields_ > 1 || (slot_.request.version >= 11 && hostFields_ == 0)) return true;
  // A transfer coding other than a final "chunked" leaves the body length
  // unknown; guessing it is how requests get smuggled.
  return sawTransferEncoding_ && !chunked();
}

void RequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  slot_.method.assign(method.data(), method.size());
  slot_.target.assign(target.data(), target.size());
  slot_.request.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::beast::error_code& ec) {
  ec = beast_http::error::bad_method;  // never parsing responses
}

void RequestParser::on_field_impl(beast_http::field field, boost::beast::string_view nameText,
                                  boost::beast::string_view valueText,
                                  boost::beast::error_code& ec) {
  const std::string_view name(nameText.data(), nameText.size());
  const std::string_view value(valueText.data(), valueText.size());
  if (hasControlCharacter(value)) {
    ec = beast_http::error::bad_value;
    return;
  }
  // Beast reports a chunked body's trailer fields here too. They are not
  // header fields: a client could append them behind a proxy that sets only
  // the header, so they neither choose the address nor change the framing.
  if (is_header_done()) return;
  switch (field) {
    case beast_http::field::host:
      ++hostFields_;
      return;
    case beast_http::field::transfer_encoding:
      sawTransferEncoding_ = true;
      return;
    case beast_http::field::expect:
      if (equalsIgnoringCase(value, "100-continue")) expectContinue_ = true;
      return;
    default:
      slot_.request.headers.add(name, value);
  }
}

void RequestParser::on_header_impl(boost::beast::error_code&) {
  slot_.request.method = slot_.method;
  slot_.request.target = slot_.target;
}

}  // namespace peerlet::http
