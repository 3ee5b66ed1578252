#pragma once
// Client records for one event loop, allocated in blocks so each costs only
// its own size (no allocator header per client) and all can be found at stop.
// A free record keeps the link to the next free one in its own storage, so
// the pool needs no list beside the records, and a block's records are
// touched only once they are first used: the memory of a block's unused tail
// is never made resident.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "server/client.h"

namespace peerlet::server {

class ClientPool {
 public:
  ClientPool() = default;
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // A fresh record that owns `fd`, which must be open; the pool keeps the
  // record. Throws std::bad_alloc (closing `fd`) when there is no memory.
  Client* acquire(OwnedFd fd);
  // Resets the record, closing its descriptor, and keeps it for reuse.
  void release(Client* client);
  // Calls fn on every record in use; fn may release the record it is given.
  template <class Fn>
  void forEachInUse(Fn&& fn) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t used = b + 1 == blocks_.size() ? fresh_ : kBlock;
      for (std::size_t i = 0; i < used; ++i) {
        Record& record = blocks_[b]->records[i];
        // The channel, and so its descriptor, is the first member of both
        // of a record's forms: open in a client's, never in a free one's.
        if (record.client.channel.fd) fn(&record.client);
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = 512;

  // A record is a client or, while free, a link to the next free record.
  // Both begin with a channel, so either form tells which one it is.
  union Record;
  struct FreeRecord {
    Channel channel;  // its descriptor never open
    Record* next = nullptr;
  };
  union Record {
    Record() {}  // storage only: a record is constructed when first used
    ~Record() {}
    Client client;
    FreeRecord free;
  };
  static_assert(std::is_standard_layout_v<Client> && std::is_standard_layout_v<FreeRecord>,
                "reading the descriptor through either form needs a shared first member");
  static_assert(sizeof(Record) == sizeof(Client), "a free record costs no more than a client");

  struct Block {
    Block() {}  // leaves the records untouched
    Record records[kBlock];
  };

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t fresh_ = kBlock;  // records of the last block used so far
  Record* free_ = nullptr;      // free records, the last released first
};

}  // namespace peerlet::server
