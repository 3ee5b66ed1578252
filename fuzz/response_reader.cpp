/*
 * Parses a server's output strictly, consuming it from the front of one view. For each response
 * the caller runs readHead and then readBody with the same head, because the head decides where
 * the body ends and so where the next response starts. Each failed check records a message and
 * returns false, leaving the view wherever parsing stopped, so reading should not go on after an
 * error.
 */
#include "fuzz/response_reader.h"

#include <charconv>

namespace peerlet::fuzz {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 9110 token characters, as allowed in a field name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  // 18 digits stay below 10^18, which fits 64 bits, so the loop below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return true;
  }
  return false;
}

// Returns false so that a caller can record the error and leave in one statement.
bool ResponseReader::fail(std::string what) {
  error_ = std::move(what);
  return false;
}

bool ResponseReader::readLine(std::string_view& line) {
  const std::size_t end = rest_.find("\r\n");
  if (end == std::string_view::npos) return fail("line without CRLF");
  line = rest_.substr(0, end);
  rest_.remove_prefix(end + 2);
  // The search stops at the first CRLF pair, so a stray CR or LF can still sit before it:
  // "a\r\r\n" yields the line "a\r".
  if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
    return fail("bare CR or LF inside a line");
  }
  return true;
}

bool ResponseReader::readHead(ResponseHead& head) {
  // Clears what an earlier response left, which would otherwise count as duplicates. The views set
  // from here on point into the stream, so its bytes must outlive the head.
  head = ResponseHead{};
  std::string_view line;
  if (!readLine(line)) return false;
  // "HTTP/1.1 " status " " reason
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 13 || line[12] != ' ') {
    return fail("malformed status line");
  }
  const std::string_view code = line.substr(9, 3);
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) || code[0] == '0') {
    return fail("malformed status code");
  }
  std::from_chars(code.data(), code.data() + 3, head.status);
  head.reason = line.substr(13);
  if (head.reason.empty() || hasControlCharacter(head.reason)) return fail("bad reason phrase");

  for (;;) {
    if (!readLine(line)) return false;
    if (line.empty()) break;
    if (!readField(head, line)) return false;
  }
  // An empty date can only mean a missing field, since readField refuses an empty Date value.
  if (head.date.empty()) return fail("no Date field");
  if (head.contentLength && head.chunked) return fail("both Content-Length and chunked");
  if (head.closeDelimited() && !head.closes()) {
    return fail("body without length or chunking on a connection that stays open");
  }
  return true;
}

bool ResponseReader::readField(ResponseHead& head, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("field without a name");
  const std::string_view name = line.substr(0, colon);
  for (const char c : name) {
    if (!isTokenChar(c)) return fail("bad character in field name");
  }
  // The size test keeps line[colon + 1] in range when the colon ends the line. An empty value is
  // still accepted if the space is there.
  if (line.substr(colon).size() < 2 || line[colon + 1] != ' ') return fail("no space after colon");
  const std::string_view value = line.substr(colon + 2);
  if (hasControlCharacter(value)) return fail("control character in " + std::string(name));
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.back() == '\t')) {
    return fail("white space around the value of " + std::string(name));
  }

  const std::string duplicate = "duplicate " + std::string(name);
  if (name == "Date") {
    if (!head.date.empty()) return fail(duplicate);
    if (value.empty()) return fail("empty Date");
    head.date = value;
  } else if (name == "Content-Type") {
    if (head.hasContentType) return fail(duplicate);
    if (value.empty()) return fail("empty Content-Type");
    head.hasContentType = true;
    head.contentType = value;
  } else if (name == "Location") {
    // Location may have an empty value, so a flag, not the text, records that it was seen.
    if (head.hasLocation) return fail(duplicate);
    head.hasLocation = true;
    head.location = value;
  } else if (name == "Connection") {
    if (!head.connection.empty()) return fail(duplicate);
    if (value != "close" && value != "keep-alive") return fail("unexpected Connection value");
    head.connection = value;
  } else if (name == "Content-Length") {
    if (head.contentLength) return fail(duplicate);
    head.contentLength = parseDecimal(value);
    if (!head.contentLength) return fail("malformed Content-Length");
  } else if (name == "Transfer-Encoding") {
    if (head.chunked) return fail(duplicate);
    if (value != "chunked") return fail("transfer coding other than chunked");
    head.chunked = true;
  } else {
    return fail("unexpected field " + std::string(name));
  }
  return true;
}

bool ResponseReader::readBody(const ResponseHead& head, bool present, std::string& body) {
  body.clear();
  // Consumes nothing, even when the head announces a length or chunking.
  if (!present) return true;
  if (head.chunked) return readChunked(body);
  if (head.contentLength) {
    // substr would silently shorten a body that runs past the end, so the length is checked first.
    if (rest_.size() < *head.contentLength) return fail("body shorter than Content-Length");
    body.assign(rest_.substr(0, *head.contentLength));
    rest_.remove_prefix(*head.contentLength);
    return true;
  }
  // With neither framing the rest of the stream is the body; readHead has already insisted on
  // "Connection: close" for this case.
  body.assign(rest_);
  rest_ = {};
  return true;
}

bool ResponseReader::readChunked(std::string& body) {
  for (;;) {
    std::string_view line;
    if (!readLine(line)) return false;
    if (line.empty() || line.size() > 16) return fail("malformed chunk size");
    std::uint64_t size = 0;
    const auto r = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // from_chars stops at the first character that is not a hex digit, so the whole line must be
    // consumed: "1a" gives 26, while "1a;x" stops at the semicolon and fails.
    if (r.ec != std::errc() || r.ptr != line.data() + line.size()) {
      return fail("malformed chunk size (or an extension)");
    }
    // The zero chunk carries no data, so only the closing empty line is left to check after the
    // loop.
    if (size == 0) break;
    if (rest_.size() < size + 2) return fail("chunk shorter than its size");
    body.append(rest_.substr(0, size));
    rest_.remove_prefix(size);
    if (!rest_.starts_with("\r\n")) return fail("chunk data not followed by CRLF");
    rest_.remove_prefix(2);
  }
  // No trailer fields: the last chunk is followed by the empty line.
  if (!rest_.starts_with("\r\n")) return fail("trailer after the last chunk");
  rest_.remove_prefix(2);
  return true;
}

}  // namespace peerlet::fuzz
