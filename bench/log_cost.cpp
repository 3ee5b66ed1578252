// log_cost: the service log's cost per line, in nanoseconds, as a loop thread
// pays it: LINES lines of a request's form, written in batches of BATCH lines
// (flushBatch after each), to LOG_FILE, which is emptied first.
//
// Usage: log_cost LOG_FILE [BATCH [LINES]]   (defaults 1 and 200000)
// Meaningful in a Release build; prints the load average with its figure.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/owned_fd.h"
#include "log/service_log.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: log_cost LOG_FILE [BATCH [LINES]]\n");
    return 1;
  }
  const long batch = argc > 2 ? std::atol(argv[2]) : 1;
  const long lines = argc > 3 ? std::atol(argv[3]) : 200000;
  if (batch < 1 || lines < 1) {
    std::fprintf(stderr, "log_cost: BATCH and LINES must be positive\n");
    return 1;
  }
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("log_cost: open");
    return 1;
  }
  peerlet::log::setOutput(peerlet::OwnedFd(fd));
  char address[32];
  const auto start = std::chrono::steady_clock::now();
  {
    const peerlet::log::BatchScope scope;
    for (long i = 0; i < lines; ++i) {
      std::snprintf(address, sizeof address, "10.%ld.%ld.%ld", (i >> 16) & 255, (i >> 8) & 255,
                    i & 255);
      peerlet::log::print({"Handled request from ", address, "\n"});
      if ((i + 1) % batch == 0) peerlet::log::flushBatch();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  peerlet::log::closeOutput();
  double loads[3];
  if (::getloadavg(loads, 3) != 3) loads[0] = loads[1] = loads[2] = -1;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
  std::printf("batch %ld: %.1f ns per line over %ld lines; load average %.2f %.2f %.2f\n", batch,
              ns / static_cast<double>(lines), lines, loads[0], loads[1], loads[2]);
  return 0;
}
