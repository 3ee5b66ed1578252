// head_memory: measures a running server's resident memory while many
// connections hold unfinished requests, and 3 s after they leave.
//
// Usage: head_memory PID PORT SCENARIO COUNT
//   PID       the serving process, whose VmRSS is read from /proc/PID/status
//   SCENARIO  line:    an unterminated 1 MiB header line
//             forward: a whole 1 MiB X-Forwarded-For header, then a body cut short
//             chunk:   a chunked body stopped in the middle of a chunk
//             idle:    one answered request, then nothing
//
// Prints one line: "SCENARIO COUNT start_kib warm_kib held_kib after_kib
// per_conn_bytes". start is the RSS as found; warm is the RSS once 1,000
// ordinary requests with 64 KiB bodies have been answered, which touches
// every event loop's read buffer and first block of client records, the
// memory any traffic uses. per_conn_bytes is (held - warm) / COUNT.
// Connects to 127.0.0.1 only; run it inside a private network namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long rssKib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Waits until the RSS has not moved for a second (at most 30 s).
long settledRssKib(const std::string& pid) {
  long last = rssKib(pid);
  for (int quiet = 0, i = 0; quiet < 10 && i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = rssKib(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string requestFor(const std::string& scenario) {
  constexpr std::size_t kMiB = 1u << 20;
  if (scenario == "line")
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kMiB - 64, 'p');
  if (scenario == "forward") {
    return "POST / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(kMiB - 128, 'f') +
           "\r\nContent-Length: 100\r\n\r\nabc";
  }
  if (scenario == "chunk") {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nabc";
  }
  return "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: head_memory PID PORT SCENARIO COUNT\n");
    return 1;
  }
  const std::string pid = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string scenario = argv[3];
  const int count = std::atoi(argv[4]);
  const std::string request = requestFor(scenario);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const long start = settledRssKib(pid);
  std::vector<int> fds;
  char reply[4096];
  const std::string warmUp =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'w');
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        !sendAll(fd, warmUp) || ::recv(fd, reply, sizeof reply, 0) <= 0) {
      std::fprintf(stderr, "head_memory: warm-up %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  for (const int fd : fds) ::close(fd);
  fds.clear();
  const long warm = settledRssKib(pid);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        !sendAll(fd, request)) {
      std::fprintf(stderr, "head_memory: connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    // An idle client waits for its answer, so every connection is accepted.
    if (scenario == "idle" && ::recv(fd, reply, sizeof reply, 0) <= 0) {
      std::fprintf(stderr, "head_memory: no reply on connection %d\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  const long held = settledRssKib(pid);
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = rssKib(pid);
  std::printf("%s %d %ld %ld %ld %ld %ld\n", scenario.c_str(), count, start, warm, held, after,
              (held - warm) * 1024 / count);
  return 0;
}
