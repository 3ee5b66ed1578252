#include "log/service_log.h"

#include "log/line_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace peerlet::log {
namespace {

LineLock outputLock;
int outputFd = STDERR_FILENO;

// One reused line buffer per thread: logging allocates only while a thread's
// longest line so far grows.
std::string& lineBuffer() {
  thread_local std::string line;
  return line;
}

void writeLineLocked(const std::string& line) {
  if (outputFd < 0) return;
  ssize_t n;
  do {
    n = ::write(outputFd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void writeLine(const std::string& line) {
  std::lock_guard<LineLock> guard(outputLock);
  writeLineLocked(line);
}

void formatLine(std::initializer_list<std::string_view> pieces) {
  std::string& line = lineBuffer();
  line.assign(localTimestamp(static_cast<long>(::time(nullptr))));
  line.push_back(' ');
  for (std::string_view piece : pieces) line.append(piece);
  if (line.back() != '\n') line.push_back('\n');
}

}  // namespace

void setOutput(int fd) {
  std::lock_guard<LineLock> guard(outputLock);
  outputFd = fd;
}

void closeOutput() {
  int fd;
  {
    std::lock_guard<LineLock> guard(outputLock);
    fd = outputFd;
    outputFd = -1;
  }
  if (fd >= 0) ::close(fd);
}

void closeOutputAfter(std::string_view lastMessage) {
  formatLine({lastMessage});
  int fd;
  {
    std::lock_guard<LineLock> guard(outputLock);
    writeLineLocked(lineBuffer());
    fd = outputFd;
    outputFd = -1;
  }
  if (fd >= 0) ::close(fd);
}

void print(std::initializer_list<std::string_view> pieces) {
  formatLine(pieces);
  writeLine(lineBuffer());
}

void fatal(std::initializer_list<std::string_view> pieces) {
  print(pieces);
  ::_exit(1);
}

std::string_view localTimestamp(long seconds) {
  thread_local long cachedSecond = -1;
  thread_local char text[32];
  if (seconds != cachedSecond) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (::localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) != 19) {
      // Out-of-range clocks still give a well-formed stamp.
      std::snprintf(text, sizeof text, "0000/00/00 00:00:00");
    }
    cachedSecond = seconds;
  }
  return std::string_view(text, 19);
}

}  // namespace peerlet::log
