/*
 * Starts a multithreaded TCP server, and turns received bytes into replies and log lines for the
 * event loop passed in. `serve` checks the arguments, prepares the process, opens the listeners
 * and runs that loop on its threads. A loop formats the peer once, ticks its own `Clock`, passes
 * its input and two output strings to `answerHeads`, then hands the log string to `writeLog`. The
 * threads share the log descriptor and `programName`, which is set before they start. Setup errors
 * end the process through `failSystem`.
 */
#include "floor_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace peerlet::bench::floor_server {
namespace {

const char* programName = "floor";

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Folds A-Z in `text` alone, so `lowerCase` must already be lower case or it can't match.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() < lowerCase.size()) return false;
  for (std::size_t i = 0; i + lowerCase.size() <= text.size(); ++i) {
    if (equalsIgnoringCase(text.substr(i, lowerCase.size()), lowerCase)) return true;
  }
  return false;
}

// `http10` is kept beside `keepAlive` because a kept-open connection needs an explicit header in
// the reply only for HTTP/1.0.
struct Framing {
  bool http10 = false;
  bool keepAlive = true;
};

// The head's version and its Connection header, the only parts a floor reads.
Framing framingOf(std::string_view head) {
  Framing framing;
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  framing.http10 = requestLine.ends_with("HTTP/1.0");
  // The version sets the default, which a Connection header below can override.
  framing.keepAlive = !framing.http10;
  constexpr std::string_view kConnection = "connection:";
  // `head` includes its final blank line. That line is too short to match, and after it `lineEnd +
  // 2` equals the head's size, which ends the loop.
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    if (line.size() < kConnection.size() || (line[0] != 'C' && line[0] != 'c')) continue;
    if (!equalsIgnoringCase(line.substr(0, kConnection.size()), kConnection)) continue;
    const std::string_view value = line.substr(kConnection.size());
    if (containsIgnoringCase(value, "close")) framing.keepAlive = false;
    // Tested after "close", so a value holding both words keeps the connection open. Among
    // repeated Connection headers, the last one with either word decides.
    if (containsIgnoringCase(value, "keep-alive")) framing.keepAlive = true;
  }
  return framing;
}

void appendReply(std::string& out, std::string_view peer, std::string_view date,
                 const Framing& framing) {
  char length[8];
  const auto r = std::to_chars(length, length + sizeof length, peer.size() + 1);
  out += "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  out += date;
  out += "\r\nContent-Length: ";
  out.append(length, r.ptr);
  out += "\r\n";
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (framing.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  out += peer;
  out += '\n';
}

struct Options {
  int port = 0;
  const char* logPath = nullptr;
};

Options parseOptions(int argc, char** argv) {
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    programName = slash != nullptr ? slash + 1 : argv[0];
  }
  Options options;
  // `end` doubles as the validity flag: null means a wrong argument count or a bad port. Comparing
  // `r.ptr` with it rejects trailing text such as "80x".
  const char* end = argc == 3 ? argv[1] + std::strlen(argv[1]) : nullptr;
  if (end != nullptr) {
    const auto r = std::from_chars(argv[1], end, options.port);
    if (r.ec != std::errc() || r.ptr != end || options.port < 1 || options.port > 65535) {
      end = nullptr;
    }
  }
  if (end == nullptr) {
    std::fprintf(stderr, "usage: %s PORT LOG_FILE\n", programName);
    std::exit(1);
  }
  options.logPath = argv[2];
  return options;
}

int prepareProcess(const Options& options) {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) failSystem("signal");
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) failSystem("setrlimit");
  ::tzset();
  // With O_APPEND each write lands at the file's current end, so threads sharing this descriptor
  // don't overwrite one another.
  const int fd = ::open(options.logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) failSystem(options.logPath);
  return fd;
}

int listenOn(int port, bool reusePort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) failSystem("socket");
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) failSystem("SO_REUSEADDR");
  // Must precede `bind`, and every socket sharing the port needs it, or the second bind fails.
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    failSystem("SO_REUSEPORT");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failSystem("bind");
  }
  if (::listen(fd, 4096) != 0) failSystem("listen");
  return fd;
}

}  // namespace

// Reads `errno`, so call it straight after the failure; code whose library returns a negative
// error must store it in `errno` first.
void failSystem(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", programName, what, std::strerror(errno));
  std::exit(1);
}

int serve(int argc, char** argv, Listeners listeners,
          const std::function<void(int listener, int logFd)>& loop) {
  const Options options = parseOptions(argc, argv);
  const int logFd = prepareProcess(options);
  const int shared = listeners == Listeners::kShared ? listenOn(options.port, false) : -1;
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) failSystem("sched_getaffinity");
  const int count = CPU_COUNT(&cpus);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Per-thread listeners are opened here on the main thread, each just before the thread that
    // uses it.
    const int listener = shared >= 0 ? shared : listenOn(options.port, true);
    threads.emplace_back(loop, listener, logFd);
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

std::size_t formatPeer(const sockaddr_in& peer, char* out) {
  char* p = out;
  const auto* octets = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i) {
    p = std::to_chars(p, out + kMaxPeerLength, octets[i]).ptr;
    *p++ = i < 3 ? '.' : ':';
  }
  p = std::to_chars(p, out + kMaxPeerLength, ntohs(peer.sin_port)).ptr;
  return static_cast<std::size_t>(p - out);
}

Clock::Clock() {
  tick();
}

void Clock::tick() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // `second_` starts at -1, so the constructor's tick fills both texts. Later ticks within the
  // same second leave them alone.
  if (now.tv_sec == second_) return;
  second_ = now.tv_sec;
  tm parts;
  ::gmtime_r(&now.tv_sec, &parts);
  dateLength_ = std::strftime(date_, sizeof date_, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  ::localtime_r(&now.tv_sec, &parts);
  stampLength_ = std::strftime(stamp_, sizeof stamp_, "%Y/%m/%d %H:%M:%S", &parts);
}

// Bytes past `consumed` stay with the caller. For two 18-byte heads followed by 5 bytes,
// `consumed` goes 18, then 36, the next search finds nothing, and the 5 bytes remain to be
// completed by later input.
Answered answerHeads(std::string_view input, std::string_view peer, const Clock& clock,
                     std::string& replies, std::string& log) {
  Answered answered;
  for (;;) {
    const std::size_t end = input.find(kHeadEnd, answered.consumed);
    if (end == std::string_view::npos) break;
    const std::size_t next = end + kHeadEnd.size();
    const Framing framing = framingOf(input.substr(answered.consumed, next - answered.consumed));
    appendReply(replies, peer, clock.httpDate(), framing);
    log += clock.logStamp();
    log += " Handled request from ";
    log += peer;
    log += '\n';
    answered.consumed = next;
    // Heads pipelined behind a closing one get no reply or log line, and `consumed` stops before
    // them.
    if (!framing.keepAlive) {
      answered.closeAfter = true;
      break;
    }
  }
  return answered;
}

void writeLog(int fd, std::string& lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + written, lines.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) failSystem("write to the log");
    written += static_cast<std::size_t>(n);
  }
  lines.clear();
}

}  // namespace peerlet::bench::floor_server
