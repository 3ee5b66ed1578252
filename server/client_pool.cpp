#include "server/client_pool.h"

#include <new>
#include <utility>

namespace peerlet::server {

ClientPool::~ClientPool() {
  forEachInUse([](Client* client) { client->~Client(); });
}

Client* ClientPool::acquire(OwnedFd fd) {
  Record* record;
  if (free_ != nullptr) {
    record = free_;
    free_ = record->free.next;
    record->free.~FreeRecord();
  } else {
    if (fresh_ == kBlock) {
      blocks_.push_back(std::make_unique<Block>());
      fresh_ = 0;
    }
    record = &blocks_.back()->records[fresh_++];
  }
  Client* client = new (&record->client) Client();
  client->channel.fd = std::move(fd);
  return client;
}

void ClientPool::release(Client* client) {
  // The client is a record's first form, so it shares the record's address.
  Record* record = reinterpret_cast<Record*>(client);
  client->~Client();
  new (&record->free) FreeRecord{Channel{}, free_};
  free_ = record;
}

}  // namespace peerlet::server
