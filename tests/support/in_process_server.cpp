#include "in_process_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/owned_fd.h"
#include "log/service_log.h"
#include "web/handler.h"

namespace peerlet::test {

InProcessServer::InProcessServer(const std::string& host, unsigned threads, Start when)
    : host_(host),
      logPath_(dir_.file("peerlet.log")),
      server_(mux_, server::ServerOptions{threads}) {
  const int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = "cannot open the log file";
    return;
  }
  log::setOutput(OwnedFd(fd));
  mux_.handle("/", web::handler);
  // A host with a colon is an IPv6 literal and needs brackets before the port: "::1" becomes
  // "[::1]:0". Port 0 lets the system choose a free one.
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0";
  if (Error err = server_.listen(address)) {
    error_ = err.text;
    return;
  }
  if (when == Start::Now) start();
}

void InProcessServer::start() {
  thread_ = std::thread([this] {
    if (Error err = server_.serve()) error_ = err.text;
  });
}

bool InProcessServer::setListenerOption(int level, int name, int value) const {
  for (const OwnedFd& fd : server_.listener().fds) {
    if (::setsockopt(fd.get(), level, name, &value, sizeof value) != 0) return false;
  }
  return true;
}

bool InProcessServer::isListener(int fd) const {
  for (const OwnedFd& listener : server_.listener().fds) {
    if (listener.get() == fd) return true;
  }
  return false;
}

InProcessServer::~InProcessServer() {
  // No thread exists when setup failed or start() was never called.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
  log::closeOutput();
}

}  // namespace peerlet::test
