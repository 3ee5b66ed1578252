#pragma once
// A strict reader of the byte stream a server sends on one connection: a
// sequence of HTTP/1.1 responses exactly as this server frames them. Anything
// a lenient client would forgive (a missing CR, a duplicate or unknown field,
// a control character, a wrong length, a chunk extension) is an error here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peerlet::fuzz {

struct ResponseHead {
  int status = 0;
  std::string_view reason;
  std::string_view date;
  std::string_view contentType;  // empty when absent
  std::string_view location;     // empty when absent
  std::string_view connection;   // "close", "keep-alive" or empty
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool hasContentType = false;
  bool hasLocation = false;

  bool closes() const { return connection == "close"; }
  // Neither a length nor chunking: the body runs to the end of the connection.
  bool closeDelimited() const { return !contentLength && !chunked; }
};

class ResponseReader {
 public:
  explicit ResponseReader(std::string_view stream) : rest_(stream), size_(stream.size()) {}

  bool atEnd() const { return rest_.empty(); }
  // The unread bytes begin a status line.
  bool atResponse() const { return rest_.starts_with("HTTP/1.1 "); }
  // How many bytes have been read.
  std::size_t offset() const { return size_ - rest_.size(); }

  // Reads a status line and the header fields up to the empty line. On false,
  // error() says what is wrong.
  bool readHead(ResponseHead& head);

  // Reads the body `head` frames into `body`. With present false (a reply to
  // HEAD) nothing follows the head and `body` is left empty.
  bool readBody(const ResponseHead& head, bool present, std::string& body);

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string what);
  bool readLine(std::string_view& line);
  bool readField(ResponseHead& head, std::string_view line);
  bool readChunked(std::string& body);

  std::string_view rest_;
  std::size_t size_;
  std::string error_;
};

// Control characters are every byte below 0x20 and DEL; tab is allowed.
bool hasControlCharacter(std::string_view text);

}  // namespace peerlet::fuzz
