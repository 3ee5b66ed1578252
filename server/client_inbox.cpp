#include "server/client_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace peerlet::server {

Error ClientInbox::open() {
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) return systemError("eventfd", errno);
  return {};
}

void ClientInbox::post(Arrival arrival) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back(std::move(arrival));
  }
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is readable anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void ClientInbox::takeAll(std::vector<Arrival>& into) {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
  std::lock_guard<std::mutex> guard(lock_);
  into.swap(posted_);
  posted_.clear();
}

}  // namespace peerlet::server
