#include "server/backend.h"

#include <sys/socket.h>

#include <cerrno>

namespace peerlet::server {

Backend::NothingBeforeSends Backend::nothingBeforeSends_;

ssize_t Backend::sendNow(Channel& channel, std::string_view bytes, SendKind kind) const {
  beforeSends();
  // A connection's last reply is held back for the end of stream that the
  // close (or shutdown) right after it adds, so both leave in one segment:
  // the client reads the reply and the end together, and the server, having
  // ended first, keeps the TIME_WAIT. A reply the socket takes only in part
  // is pushed by the send of its rest.
  const int more = kind.last ? MSG_MORE : 0;
  const ssize_t n =
      ::send(channel.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL | more);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

void Backend::sendAside(Channel& channel, std::string_view bytes) {
  [[maybe_unused]] const ssize_t n =
      ::send(channel.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool Backend::shutdownWrite(Channel& channel) {
  return ::shutdown(channel.fd.get(), SHUT_WR) == 0;
}

}  // namespace peerlet::server
