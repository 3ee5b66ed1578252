#include "http/reply.h"

#include <charconv>

#include "http/limits.h"
#include "http/mime_sniff.h"

namespace peerlet::http {
namespace {

void appendNumber(std::string& out, std::size_t n, int base = 10) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, r.ptr);
}

// "<name>: <value>\r\n"
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void appendConnection(std::string& out, const ReplyFraming& framing) {
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (framing.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
}

void appendContentLength(std::string& out, std::size_t n) {
  out += "Content-Length: ";
  appendNumber(out, n);
  out += "\r\n";
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

void appendOkReply(std::string& out, std::string_view body, ReplyFraming& framing,
                   std::string_view date) {
  const bool chunked = body.size() > kMaxContentLengthBody && framing.version >= 11;
  if (body.size() > kMaxContentLengthBody && !chunked) framing.keepAlive = false;
  out += "HTTP/1.1 200 OK\r\n";
  appendHeader(out, "Content-Type", sniffContentType(body));
  appendHeader(out, "Date", date);
  if (body.size() <= kMaxContentLengthBody) {
    appendContentLength(out, body.size());
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  appendConnection(out, framing);
  out += "\r\n";
  if (framing.headRequest) return;
  if (chunked) {
    appendNumber(out, body.size(), 16);
    out += "\r\n";
    out += body;
    out += "\r\n0\r\n\r\n";
  } else {
    out += body;
  }
}

void appendEmptyOkReply(std::string& out, const ReplyFraming& framing, std::string_view date) {
  out += "HTTP/1.1 200 OK\r\n";
  appendHeader(out, "Date", date);
  appendContentLength(out, 0);
  appendConnection(out, framing);
  out += "\r\n";
}

void appendRedirectReply(std::string& out, std::string_view location, const ReplyFraming& framing,
                         std::string_view date) {
  static constexpr std::string_view kBody = "Moved Permanently\n";
  out += "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  out += location;
  out += "\r\n";
  appendHeader(out, "Content-Type", kPlainTextType);
  appendHeader(out, "Date", date);
  appendContentLength(out, kBody.size());
  appendConnection(out, framing);
  out += "\r\n";
  if (!framing.headRequest) out += kBody;
}

void appendErrorReply(std::string& out, int status, const ReplyFraming& framing,
                      std::string_view date) {
  const std::string_view reason = reasonPhrase(status);
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += reason;
  out += "\r\n";
  appendHeader(out, "Content-Type", kPlainTextType);
  appendHeader(out, "Date", date);
  // status, space, reason and a line feed
  appendContentLength(out, 3 + 1 + reason.size() + 1);
  appendConnection(out, framing);
  out += "\r\n";
  if (framing.headRequest) return;
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += reason;
  out += '\n';
}

}  // namespace peerlet::http
