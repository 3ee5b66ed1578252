/*
 * Compares the process's descriptor count with an earlier baseline and looks for half-closed
 * sockets in the kernel's TCP tables. The constructor takes the baseline; givenBack polls both
 * figures until they settle or time runs out.
 */
#include "held_resources.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "files.h"
#include "proc.h"

namespace peerlet::test {
namespace {

constexpr int kCloseWait = 0x08;  // the kernel's TCP_CLOSE_WAIT

// Port and state are hexadecimal: the sample row below has local port 0x1F90 = 8080 and state 08,
// so it counts for port 8080. A table that cannot be opened counts as 0.
int closeWaitIn(const std::string& table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  int count = 0;
  while (std::getline(in, line)) {
    // "  0: 0100007F:1F90 0100007F:C350 08 ...": slot, local, remote, state.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
        std::stoi(state, nullptr, 16) == kCloseWait) {
      ++count;
    }
  }
  return count;
}

int descriptorCount() {
  return static_cast<int>(openDescriptors(::getpid()).size());
}

}  // namespace

int closeWaitSockets(int port) {
  return closeWaitIn("/proc/net/tcp", port) + closeWaitIn("/proc/net/tcp6", port);
}

// With 20 descriptors open and closingNow 2, the baseline is 18.
HeldResources::HeldResources(int port, int closingNow)
    : port_(port), descriptors_(descriptorCount() - closingNow) {}

std::string HeldResources::givenBack(std::chrono::milliseconds deadline) const {
  // Declared outside the lambda so the message reports the counts of the last poll.
  int descriptors = 0, halfClosed = 0;
  const bool back = waitUntil(
      [&] {
        descriptors = descriptorCount();
        halfClosed = closeWaitSockets(port_);
        return descriptors <= descriptors_ && halfClosed == 0;
      },
      deadline);
  if (back) return "";
  return std::to_string(descriptors) + " descriptors open, " + std::to_string(descriptors_) +
         " before the clients; " + std::to_string(halfClosed) + " sockets in CLOSE-WAIT";
}

}  // namespace peerlet::test
