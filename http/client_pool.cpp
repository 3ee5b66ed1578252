/*
 * Hands out records from a free list that grows by whole blocks, so a record's address never
 * changes.
 */
#include "http/client_pool.h"

#include <new>
#include <utility>

namespace peerlet::http {

Client* ClientPool::acquire(OwnedFd fd) {
  if (free_.empty()) {
    blocks_.push_back(std::make_unique<Client[]>(kBlock));
    Client* block = blocks_.back().get();
    for (std::size_t i = kBlock; i > 0; --i) free_.push_back(&block[i - 1]);
  }
  Client* client = free_.back();
  free_.pop_back();
  client->fd = std::move(fd);
  return client;
}

void ClientPool::release(Client* client) {
  // Rebuilding in place leaves fd empty, which is how forEachInUse() skips free records.
  client->~Client();
  new (client) Client();
  free_.push_back(client);
}

}  // namespace peerlet::http
