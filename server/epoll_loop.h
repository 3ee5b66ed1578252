#pragma once
// The epoll backend: one event loop thread that accepts from the shared
// listening socket and serves its own clients with level-triggered epoll.
// Used where io_uring is not available.

#include <memory>
#include <vector>

#include "common/owned_fd.h"
#include "server/event_loop.h"

namespace peerlet::server {

class EpollLoop final : public EventLoop {
 public:
  explicit EpollLoop(const LoopShares& shares);
  ~EpollLoop() override;

  Error setUp(std::vector<EventLoop*> group) override;
  Error run() override;

 private:
  bool watch(Client* client) override;
  void readFirst(Client* client) override;
  int waitTimeoutMs() const;

  void onEvent(Client* client, uint32_t events);
  void readFrom(Client* client);
  // Sends what the socket will take of the queued replies. Returns false
  // once the client is closed.
  bool sendQueued(Client* client);
  bool deliver(Client* client, const std::string& replies) override;
  void arrangeWait(Client* client) override;
  void closeClient(Client* client);

  OwnedFd epollFd_;
  std::unique_ptr<char[]> readBuffer_;
};

}  // namespace peerlet::server
