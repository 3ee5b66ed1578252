#pragma once
// Files and directories for tests.

#include <chrono>
#include <functional>
#include <string>

namespace peerlet::test {

// A fresh directory under the system's temporary directory (TMPDIR, else
// /tmp) or under `parent`, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string readFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Polls `condition`, every `interval`, until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace peerlet::test
