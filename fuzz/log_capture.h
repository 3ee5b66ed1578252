#pragma once
// Captures the service log in an in-memory file and splits it into the
// addresses of its "Handled request from" lines.

#include <string>
#include <vector>

namespace peerlet::fuzz {

class LogCapture {
 public:
  // Makes an in-memory file the service log's output; exits on failure.
  void install();
  // Forgets every line written so far.
  void clear();
  // The addresses of the lines written since clear(), in order. On a line of
  // any other shape, or one carrying a control character, returns false and
  // says why in `error`.
  bool handledAddresses(std::vector<std::string>& addresses, std::string& error) const;

 private:
  int fd_ = -1;
};

}  // namespace peerlet::fuzz
