#pragma once
// Serialises replies onto a connection's output.

#include <string>
#include <string_view>

namespace peerlet::http {

struct ReplyFraming {
  unsigned version = 11;  // the request's HTTP version
  bool keepAlive = true;  // the connection stays open after this reply
  bool headRequest = false;
};

// A 200 reply carrying `body`: Content-Type by sniffing, Date, and
// Content-Length when the body is at most kMaxContentLengthBody bytes.
// A longer body is chunked for HTTP/1.1; for HTTP/1.0 it is close-delimited,
// in which case framing.keepAlive is turned off. HEAD replies leave the body out.
void appendOkReply(std::string& out, std::string_view body, ReplyFraming& framing,
                   std::string_view date);

// "OPTIONS *": 200 with an empty body.
void appendEmptyOkReply(std::string& out, const ReplyFraming& framing, std::string_view date);

// A 301 to `location` (already canonical, from a validated request target).
void appendRedirectReply(std::string& out, std::string_view location, const ReplyFraming& framing,
                         std::string_view date);

// A short plain-text error reply (400, 404, 431). The refusals (400, 431)
// pass framing with keepAlive off, which the reply announces.
void appendErrorReply(std::string& out, int status, const ReplyFraming& framing,
                      std::string_view date);

}  // namespace peerlet::http
