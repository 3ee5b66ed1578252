#pragma once
// One descriptor watched for input in an epoll set, put in and taken out as
// its owner needs: watch() while it is in the set, and unwatch() while it
// is out, change nothing.

#include <sys/epoll.h>

namespace peerlet {

class EpollWatch {
 public:
  // From now on watch() puts `fd` in `set`, where it is reported with `tag`.
  void aim(int set, int fd, void* tag) {
    set_ = set;
    fd_ = fd;
    tag_ = tag;
  }

  // False, with errno set, when the descriptor could not be put in the set.
  bool watch() {
    if (watched_) return true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag_;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd_, &ev) != 0) return false;
    watched_ = true;
    return true;
  }

  // False, with errno set, when the descriptor could not be taken out.
  bool unwatch() {
    if (!watched_) return true;
    if (::epoll_ctl(set_, EPOLL_CTL_DEL, fd_, nullptr) != 0) return false;
    watched_ = false;
    return true;
  }

 private:
  int set_ = -1;
  int fd_ = -1;
  void* tag_ = nullptr;
  bool watched_ = false;
};

}  // namespace peerlet
