#pragma once
// The real server, in the test's own process, on an ephemeral loopback port,
// with the service's handler on "/" and the service log in a temporary file.

#include <string>
#include <thread>

#include "files.h"
#include "http/serve_mux.h"
#include "server/server.h"

namespace peerlet::test {

class InProcessServer {
 public:
  enum class Start { Now, Later };
  // host: "127.0.0.1" or "::1". With Start::Later the server listens at once
  // but serves only from start(), so connections can wait for it meanwhile.
  explicit InProcessServer(const std::string& host = "127.0.0.1", unsigned threads = 2,
                           Start when = Start::Now);
  ~InProcessServer();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return server_.listener().port; }
  // Sets an option on every listening socket (one per loop), whose options
  // the accepted connections inherit; false, with errno set, when one fails.
  bool setListenerOption(int level, int name, int value) const;
  bool isListener(int fd) const;
  void start();
  // The service log so far.
  std::string log() const { return readFile(logPath_); }
  const std::string& logPath() const { return logPath_; }

 private:
  std::string host_;
  TempDir dir_;
  std::string logPath_;
  http::ServeMux mux_;
  server::Server server_;
  std::thread thread_;
  std::string error_;
};

}  // namespace peerlet::test
