/*
 * Talks HTTP over plain sockets so that tests control the exact bytes sent and see the exact bytes
 * returned. connectTo opens the socket, sendAll writes the request, and ResponseReader gathers
 * input and reparses its buffer from the start after each read until parseResponse finds a whole
 * reply. Parsing itself touches no socket, so readNumberedReplies uses it on its own buffer. The
 * caller owns a descriptor from connectTo and must close it; exchange and waitForListener close
 * their own.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace peerlet::test {
namespace {

using Clock = std::chrono::steady_clock;

// Tries IPv4 first, then IPv6, and sets the family and length to match. Only literals are taken,
// as inet_pton does no name lookup.
bool fillAddress(const std::string& host, int port, sockaddr_storage* ss, socklen_t* len) {
  *ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v4;
    return true;
  }
  // An IPv6 literal may carry a zone as an interface index: "fe80::1%2".
  const std::size_t percent = host.find('%');
  // Without a "%", percent is npos and substr keeps the whole host.
  if (::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6->sin6_addr) == 1) {
    if (percent != std::string::npos) {
      v6->sin6_scope_id = static_cast<uint32_t>(std::stoul(host.substr(percent + 1)));
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int connectTo(const std::string& host, int port, std::string* error,
              const std::string& sourceHost) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fillAddress(host, port, &ss, &len)) {
    *error = "not an address literal: " + host;
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (!sourceHost.empty()) {
    // Binding before connect fixes the source address; port 0 leaves the choice of port to the
    // kernel.
    sockaddr_storage src;
    socklen_t srcLen;
    if (!fillAddress(sourceHost, 0, &src, &srcLen) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
      *error = std::string("bind source: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // A recv that gets nothing for 5 seconds fails instead of blocking forever, which ends loops
  // such as the one in readNumberedReplies.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default kill the test process. A partial send loops on with the remaining bytes.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string got;
  if (closed != nullptr) *closed = false;
  const auto until = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short 50 ms polls let the loop look at its deadline even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A recv error, such as a connection reset, counts as closed just like end of file.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// An early return leaves complete false, though status, headers and part of a chunked body may
// already be filled in. Callers must check complete before relying on the rest.
Response parseResponse(std::string_view bytes, bool noBody) {
  Response r;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return r;
  std::string_view head = bytes.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11 and the reason starts at 13, so 12
  // characters are the least that hold a code.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return r;
  r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  r.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : "");
  // Each turn drops the line just handled and its CRLF. The last header has no CRLF within head,
  // so lineEnd becomes npos and the loop ends after storing it.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  std::size_t at = headEnd + 4;
  // These replies end at the blank line whatever their headers say, so a Content-Length in a HEAD
  // reply is not waited for.
  const bool bodyless = noBody || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (bodyless) {
    r.size = at;
    r.complete = true;
    return r;
  }
  if (auto te = r.headers.find("transfer-encoding");
      te != r.headers.end() && lower(te->second) == "chunked") {
    // For "5", CRLF, "hello", CRLF, "0", CRLF, CRLF, counted from 0: the first size puts at on 3,
    // the data and its CRLF move it to 10, the zero size to 13 and the final CRLF to 15.
    for (;;) {
      const std::size_t sizeEnd = bytes.find("\r\n", at);
      if (sizeEnd == std::string_view::npos) return r;
      const unsigned long n = std::stoul(std::string(bytes.substr(at, sizeEnd - at)), nullptr, 16);
      at = sizeEnd + 2;
      if (n == 0) {
        if (bytes.substr(at, 2) != "\r\n") return r;
        at += 2;
        break;
      }
      if (bytes.size() < at + n + 2) return r;
      r.body.append(bytes.substr(at, n));
      at += n + 2;
    }
  } else if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    const std::size_t n = std::stoul(cl->second);
    if (bytes.size() < at + n) return r;
    r.body = std::string(bytes.substr(at, n));
    at += n;
  } else {
    // No end is marked, so whatever has arrived counts as complete; ResponseReader::next checks
    // for this case itself.
    r.body = std::string(bytes.substr(at));
    at = bytes.size();
  }
  r.size = at;
  r.complete = true;
  return r;
}

Response ResponseReader::next(bool noBody, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    Response r = parseResponse(buffered_, noBody);
    // An undelimited reply parses as complete at every read, so it is not returned here but after
    // the loop, once the peer closes or time runs out.
    const bool delimited =
        r.headers.count("content-length") || r.headers.count("transfer-encoding") || noBody;
    if (r.complete && delimited) {
      // Only this reply's bytes go; a pipelined one behind it stays and may satisfy the next call
      // without a read.
      buffered_.erase(0, r.size);
      return r;
    }
    if (Clock::now() > until) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  Response r = parseResponse(buffered_, noBody);
  buffered_.clear();
  return r;
}

// The zero timeout makes poll return at once.
bool hasReplyWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

int readNumberedReplies(int fd, const std::string& prefix, int count, std::size_t chunk,
                        std::string* wrong) {
  std::string got;
  std::string buf(chunk, '\0');
  int answered = 0;
  while (answered < count) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return answered;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      // One read may hold several replies or only part of one. The inner loop takes the whole ones
      // and leaves the tail in got for the next read; with prefix "n", the third reply must have
      // the body "n2" and a newline.
      const Response r = parseResponse(std::string_view(got).substr(at));
      if (!r.complete || r.size == 0) break;
      if (r.status != 200 || r.body != prefix + std::to_string(answered) + "\n") {
        if (wrong != nullptr) *wrong = std::to_string(r.status) + " " + r.body;
        return answered;
      }
      at += r.size;
      ++answered;
    }
    got.erase(0, at);
  }
  return answered;
}

Response readResponse(int fd, bool noBody, std::chrono::milliseconds timeout) {
  return ResponseReader(fd).next(noBody, timeout);
}

// When connecting or sending fails, the result is a default Response, with status 0 and complete
// false.
Response exchange(const std::string& host, int port, std::string_view request) {
  std::string error;
  const int fd = connectTo(host, port, &error);
  if (fd < 0) return {};
  Response r;
  if (sendAll(fd, request)) r = readResponse(fd);
  ::close(fd);
  return r;
}

bool waitForListener(const std::string& host, int port, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    std::string error;
    // Each try uses a new socket. The successful one is closed without a request, so the server
    // sees one extra, empty connection.
    const int fd = connectTo(host, port, &error);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace peerlet::test
