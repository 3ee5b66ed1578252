/*
 * Routes the service log into a memory file and reads it back as a list of addresses. Install
 * hands the descriptor to the log and keeps its number, so writer and reader share one open file.
 * A round is then clear, let the log write, and handledAddresses, which rereads the file from its
 * start and checks each line until one fails.
 */
#include "fuzz/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/owned_fd.h"
#include "fuzz/response_reader.h"
#include "log/service_log.h"

namespace peerlet::fuzz {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "connection fuzzer: %s: %s\n", what, std::strerror(errno));
  ::_exit(1);
}

// "YYYY/MM/DD HH:MM:SS "
bool isTimestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void LogCapture::install() {
  fd_ = ::memfd_create("peerlet-fuzz-log", MFD_CLOEXEC);
  if (fd_ < 0) die("memfd_create");
  // The capture never closes fd_, and its number stays usable only while the log keeps this
  // output.
  log::setOutput(OwnedFd(fd_));  // the log owns it; the capture reads through it
}

void LogCapture::clear() {
  if (::ftruncate(fd_, 0) != 0) die("ftruncate");
  // ftruncate leaves the file offset alone. Without the seek, a plain write would land at the old
  // offset, and the gap before it would read back as zero bytes.
  if (::lseek(fd_, 0, SEEK_SET) != 0) die("lseek");
}

bool LogCapture::handledAddresses(std::vector<std::string>& addresses, std::string& error) const {
  addresses.clear();
  std::string text;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    // pread takes its own position, so reading does not move the offset that the log's writes use.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0) die("pread");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  static constexpr std::string_view kPrefix = "Handled request from ";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      error = "log ends inside a line";
      return false;
    }
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!isTimestamp(line)) {
      error = "log line without a timestamp";
      return false;
    }
    // 20 is the length of kShape, which isTimestamp has just matched.
    line.remove_prefix(20);
    if (!line.starts_with(kPrefix)) {
      error = "unexpected log line: " + std::string(line.substr(0, 80));
      return false;
    }
    line.remove_prefix(kPrefix.size());
    if (hasControlCharacter(line)) {
      error = "control character in a log line";
      return false;
    }
    addresses.emplace_back(line);
  }
  return true;
}

}  // namespace peerlet::fuzz
