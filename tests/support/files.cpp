/*
 * Gives tests temporary directories, small file helpers and a polling wait. Failures show in
 * return values or, for TempDir, in an empty path.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace peerlet::test {

TempDir::TempDir()
    : TempDir([] {
        const char* base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/peerlet-test-XXXXXX";
  // mkdtemp writes the chosen name into pattern itself, so it is copied only afterwards. On
  // failure path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, not by a filesystem exception leaving
  // the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

bool writeWholeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // There is a single write call, and a short count is reported as false.
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok;
}

bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a zero deadline, and
    // once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace peerlet::test
