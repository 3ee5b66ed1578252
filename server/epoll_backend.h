#pragma once
// The epoll backend: level-triggered epoll over the loop's listening socket,
// the loop's stop and inbox descriptors and its connections, which it
// receives from and sends to with plain non-blocking calls. Used where
// io_uring is not available.

#include <sys/epoll.h>

#include <memory>

#include "common/epoll_watch.h"
#include "common/owned_fd.h"
#include "server/backend.h"

namespace peerlet::server {

std::unique_ptr<Backend> makeEpollBackend();

class EpollBackend final : public Backend {
 public:
  EpollBackend();

  Error setUp(int stopFd, int inboxFd, int listenerFd) override;
  bool unwatchListener() override;
  bool watchListener() override;
  Error wait(const WaitLimit& limit) override;
  bool next(BackendEvent& event) override;
  void stop() override {}

  bool open(Channel& channel) override;
  Received receiveNow(Channel& channel) override;
  bool await(Channel& channel, Await what) override;
  ssize_t send(Channel& channel, std::string_view bytes, SendKind kind) override;
  bool close(Channel& channel) override;

 private:
  static constexpr int kMaxEvents = 256;

  OwnedFd epollFd_;
  EpollWatch listener_;  // the listener in epollFd_
  std::unique_ptr<char[]> readBuffer_;
  epoll_event events_[kMaxEvents];
  int count_ = 0;  // events of the last wait
  int at_ = 0;     // the next of them to report
};

}  // namespace peerlet::server
