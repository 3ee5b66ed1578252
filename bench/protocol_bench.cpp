// The HTTP protocol alone: parsing, routing and replies over requests held in
// memory, without a socket or the service log. Prints nanoseconds and heap
// allocations per request for a few typical requests, and the load average.
//   protocol_bench [ITERATIONS]   (default 200000 per request kind)

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "http/connection_protocol.h"
#include "web/client_ip.h"

namespace {

unsigned long allocations = 0;  // the benchmark runs on one thread

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace peerlet;

// The service's reply without its log line, whose cost is the log's.
void replyWithAddress(http::ResponseWriter& writer, const http::Request& request) {
  writer.write(web::getClientIP(request));
  writer.write("\n");
}

constexpr std::string_view kCurl =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
constexpr std::string_view kBrowser =
    "GET / HTTP/1.1\r\nHost: ip.example.test\r\nConnection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\nUpgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "*/*;q=0.8\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=4f2a9c1e7b3d5a60; theme=dark\r\n\r\n";
constexpr std::string_view kProxied =
    "GET /?format=text HTTP/1.1\r\nHost: ip.example.test\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\nX-Forwarded-For: 198.51.100.23, 10.0.0.7\r\nX-Real-Ip: 198.51.100.23\r\n"
    "X-Forwarded-Proto: https\r\nX-Forwarded-Host: ip.example.test\r\n"
    "Via: 1.1 edge-proxy\r\nConnection: close\r\n\r\n";

struct Case {
  const char* name;
  std::string input;
  unsigned requests;
  bool keepsConnection;  // else each input gets a fresh connection
};

unsigned count(std::string_view text, std::string_view what) {
  unsigned n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// One pass over the input, as a connection's read would present it; false
// when it was not answered whole with one 200 per request.
bool runOnce(http::ProtocolContext& context, http::ConnectionProtocol& connection,
             const sockaddr_in6& peer, const Case& c, std::string& out, bool check) {
  out.clear();
  const std::size_t used = connection.consume(context, peer, c.input, out);
  if (!check) return true;
  return used == c.input.size() && !connection.midMessage() &&
         count(out, "HTTP/1.1 200 OK\r\n") == c.requests;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  if (iterations <= 0) {
    std::fprintf(stderr, "usage: protocol_bench [ITERATIONS]\n");
    return 1;
  }
  http::ServeMux mux;
  mux.handle("/", replyWithAddress);
  http::ProtocolContext context(mux);
  context.now = static_cast<long>(std::time(nullptr));
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(51234);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &peer.sin6_addr);

  std::string burst;
  for (int i = 0; i < 16; ++i) burst += kCurl;
  const Case cases[] = {
      {"curl", std::string(kCurl), 1, true},
      {"browser", std::string(kBrowser), 1, true},
      {"proxied, closes", std::string(kProxied), 1, false},
      {"pipelined 16 x curl", burst, 16, true},
  };

  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) != 3) loads[0] = loads[1] = loads[2] = -1;
  std::printf("load average: %.2f %.2f %.2f; %ld passes per kind\n", loads[0], loads[1], loads[2],
              iterations);
  std::printf("%-22s %12s %14s\n", "request", "ns/request", "allocs/request");
  std::string out;
  const unsigned long allocationsAtStart = allocations;
  for (const Case& c : cases) {
    // A warm pass checks the replies and fills the pools and buffers, as on a
    // connection that has served before.
    {
      http::ConnectionProtocol warm;
      if (!runOnce(context, warm, peer, c, out, true)) {
        std::fprintf(stderr, "%s: not answered as expected:\n%s\n", c.name, out.c_str());
        return 1;
      }
      warm.returnParser(context);
    }
    // The first pass makes the first parser: a count of none would mean the
    // replaced operator new is not the one in use.
    if (allocations == allocationsAtStart) {
      std::fprintf(stderr, "allocations are not being counted\n");
      return 1;
    }
    http::ConnectionProtocol kept;
    const unsigned long allocationsBefore = allocations;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
      if (c.keepsConnection) {
        runOnce(context, kept, peer, c, out, false);
      } else {
        http::ConnectionProtocol fresh;
        runOnce(context, fresh, peer, c, out, false);
        fresh.returnParser(context);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    kept.returnParser(context);
    const double requests = static_cast<double>(iterations) * c.requests;
    const double ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    std::printf("%-22s %12.1f %14.2f\n", c.name, ns / requests,
                static_cast<double>(allocations - allocationsBefore) / requests);
  }
  return 0;
}
