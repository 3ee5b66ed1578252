#include "http/reply.h"

#include <charconv>
#include <cstring>

#include "http/limits.h"
#include "http/mime_sniff.h"

namespace peerlet::http {
namespace {

// Gathers a reply in a buffer on the stack and appends it to the output in one
// go: a reply is a dozen short pieces, and appending each to the string on its
// own costs a capacity check and a copy call apiece. A piece that does not fit
// is appended straight after what was gathered, so any length works. Call
// finish() at the end; it is not left to a destructor, since appending may
// throw std::bad_alloc.
class ReplyText {
 public:
  explicit ReplyText(std::string& out) : out_(out) {}
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;
  void add(std::string_view piece) {
    if (piece.size() > sizeof buffer_ - used_) {
      flush();
      if (piece.size() > sizeof buffer_) {
        out_.append(piece);
        return;
      }
    }
    std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }

  void addNumber(std::size_t n, int base = 10) {
    if (sizeof buffer_ - used_ < kMaxDigits) flush();
    const auto r = std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, n, base);
    used_ = static_cast<std::size_t>(r.ptr - buffer_);
  }

  // "<name>: <value>\r\n"
  void addHeader(std::string_view name, std::string_view value) {
    add(name);
    add(": ");
    add(value);
    add("\r\n");
  }

  void addContentLength(std::size_t n) {
    add("Content-Length: ");
    addNumber(n);
    add("\r\n");
  }

  void addConnection(const ReplyFraming& framing) {
    if (!framing.keepAlive) {
      add("Connection: close\r\n");
    } else if (framing.version < 11) {
      add("Connection: keep-alive\r\n");
    }
  }

  // Appends what is gathered to the output.
  void finish() { flush(); }

 private:
  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

  static constexpr std::size_t kMaxDigits = 20;  // of a 64-bit number in base 10 or 16
  std::string& out_;
  std::size_t used_ = 0;
  // Room for the usual reply whole: its head and a body of an address.
  char buffer_[512];
};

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
  ReplyText reply(out);
  reply.add("HTTP/1.1 200 OK\r\n");
  reply.addHeader("Content-Type", sniffContentType(body));
  reply.addHeader("Date", date);
  if (body.size() <= kMaxContentLengthBody) {
    reply.addContentLength(body.size());
  } else if (chunked) {
    reply.add("Transfer-Encoding: chunked\r\n");
  }
  reply.addConnection(framing);
  reply.add("\r\n");
  if (framing.headRequest) {
    // no body
  } else if (chunked) {
    reply.addNumber(body.size(), 16);
    reply.add("\r\n");
    reply.add(body);
    reply.add("\r\n0\r\n\r\n");
  } else {
    reply.add(body);
  }
  reply.finish();
}

void appendEmptyOkReply(std::string& out, const ReplyFraming& framing, std::string_view date) {
  ReplyText reply(out);
  reply.add("HTTP/1.1 200 OK\r\n");
  reply.addHeader("Date", date);
  reply.addContentLength(0);
  reply.addConnection(framing);
  reply.add("\r\n");
  reply.finish();
}

void appendRedirectReply(std::string& out, std::string_view location, const ReplyFraming& framing,
                         std::string_view date) {
  static constexpr std::string_view kBody = "Moved Permanently\n";
  ReplyText reply(out);
  reply.add("HTTP/1.1 301 Moved Permanently\r\nLocation: ");
  reply.add(location);
  reply.add("\r\n");
  reply.addHeader("Content-Type", kPlainTextType);
  reply.addHeader("Date", date);
  reply.addContentLength(kBody.size());
  reply.addConnection(framing);
  reply.add("\r\n");
  if (!framing.headRequest) reply.add(kBody);
  reply.finish();
}

void appendErrorReply(std::string& out, int status, const ReplyFraming& framing,
                      std::string_view date) {
  const std::string_view reason = reasonPhrase(status);
  ReplyText reply(out);
  reply.add("HTTP/1.1 ");
  reply.addNumber(static_cast<std::size_t>(status));
  reply.add(" ");
  reply.add(reason);
  reply.add("\r\n");
  reply.addHeader("Content-Type", kPlainTextType);
  reply.addHeader("Date", date);
  // status, space, reason and a line feed
  reply.addContentLength(3 + 1 + reason.size() + 1);
  reply.addConnection(framing);
  reply.add("\r\n");
  if (!framing.headRequest) {
    reply.addNumber(static_cast<std::size_t>(status));
    reply.add(" ");
    reply.add(reason);
    reply.add("\n");
  }
  reply.finish();
}

}  // namespace peerlet::http
