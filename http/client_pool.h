#pragma once
// Client records for one event loop, allocated in blocks so each costs only
// its own size (no allocator header per client) and all can be found at stop.

#include <memory>
#include <vector>

#include "http/client.h"

namespace peerlet::http {

class ClientPool {
 public:
  // A fresh record that owns `fd`; the pool keeps the record.
  Client* acquire(OwnedFd fd);
  // Resets the record, closing its descriptor, and keeps it for reuse.
  void release(Client* client);
  // Calls fn on every record in use.
  template <class Fn>
  void forEachInUse(Fn&& fn) {
    for (auto& block : blocks_) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        if (block[i].fd) fn(&block[i]);
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = 512;
  std::vector<std::unique_ptr<Client[]>> blocks_;
  std::vector<Client*> free_;
};

}  // namespace peerlet::http
