/*
 * Replaces send for the whole binary and compares each reply leaving the watched port with the log
 * as it stands at that moment. The constructor sets the port and the log path and empties the two
 * lists, the replacement fills them, and sent() and early() return copies, all under one lock.
 * This state is global, so a second watch would take over from the first.
 */
#include "logged_before_sent.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string_view>

#include "files.h"
#include "http_client.h"
#include "log_lines.h"

namespace peerlet::test {
namespace {

std::mutex lock;
int watchedPort = 0;  // 0 while no watch runs
std::string watchedLog;
std::vector<std::string> sentNames;
std::vector<std::string> earlyNames;

int localPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A failed call and a socket of another family both give -1, which is no real port, so such
  // sends pass unchecked.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// Notes the reply in `bytes`, and whether the log already holds its line and
// those of every reply before it; call with `lock` held.
void checkReply(const void* bytes, std::size_t length) {
  const Response reply = parseResponse(std::string_view(static_cast<const char*>(bytes), length));
  std::string name = reply.body;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // The handled-request pattern allows no spaces or parentheses, so this name is never found in
  // the log. The reply, and each one after it, is therefore reported as early.
  if (!reply.complete) name = "(a reply sent in parts)";
  sentNames.push_back(name);
  const std::map<std::string, int> logged = handledAddresses(readFile(watchedLog));
  // Goes through the replies in sending order, this one last, and stops at the first gap, so a
  // reply adds at most one entry.
  for (const std::string& earlier : sentNames) {
    if (logged.count(earlier) == 0) {
      earlyNames.push_back(name + ", without the line of " + earlier);
      return;
    }
  }
}

}  // namespace

LoggedBeforeSent::LoggedBeforeSent(int port, const std::string& logPath) {
  std::lock_guard<std::mutex> held(lock);
  watchedPort = port;
  watchedLog = logPath;
  sentNames.clear();
  earlyNames.clear();
}

LoggedBeforeSent::~LoggedBeforeSent() {
  std::lock_guard<std::mutex> held(lock);
  watchedPort = 0;
}

std::vector<std::string> LoggedBeforeSent::sent() const {
  std::lock_guard<std::mutex> held(lock);
  return sentNames;
}

std::vector<std::string> LoggedBeforeSent::early() const {
  std::lock_guard<std::mutex> held(lock);
  return earlyNames;
}

}  // namespace peerlet::test

extern "C" ssize_t send(int fd, const void* bytes, size_t length, int flags) {
  using namespace peerlet::test;
  {
    // The check makes system calls of its own that may change errno; the caller should see only
    // what the send itself leaves there.
    const int err = errno;
    std::lock_guard<std::mutex> held(lock);
    // The server's sockets are the ones on its own port; the test's
    // clients send from other ports.
    if (watchedPort != 0 && localPortOf(fd) == watchedPort) checkReply(bytes, length);
    errno = err;
  }
  // Calling send here would enter this function again, so the system call is made directly; with
  // no address it acts as send does. The lock is already released, so a send that blocks does not
  // hold up other threads.
  return ::syscall(SYS_sendto, fd, bytes, length, flags, nullptr, 0);
}
