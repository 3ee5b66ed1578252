/*
 * Passes arrivals between threads by swapping a locked vector, signalling after each post.
 */
#include "server/client_inbox.h"

#include <utility>

namespace peerlet::server {

Error ClientInbox::open() {
  return wakeUp_.open();
}

void ClientInbox::post(Arrival arrival) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back(std::move(arrival));
  }
  wake();
}

void ClientInbox::takeAll(std::vector<Arrival>& into) {
  // Drained before the swap, so a later post's signal is not lost.
  wakeUp_.drain();
  std::lock_guard<std::mutex> guard(lock_);
  into.swap(posted_);
  posted_.clear();
}

}  // namespace peerlet::server
