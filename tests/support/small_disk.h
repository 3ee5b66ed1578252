#pragma once
// A small disk for tests that fill one up: a tmpfs of a given size, mounted
// on a fresh directory in a mount namespace of the test's own, so neither
// the mount nor the full disk is seen outside the test process.

#include <cstddef>
#include <string>

#include "support/files.h"

namespace peerlet::test {

class SmallDisk {
 public:
  // Moves the calling process (and every process it starts later) into a
  // new mount namespace, then mounts the disk.
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // "" when the disk is mounted, else why not, for a skip.
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Takes every free block of the disk with a file of its own; true once
  // the disk is full.
  bool fill();
  // Gives those blocks back.
  bool free();

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace peerlet::test
