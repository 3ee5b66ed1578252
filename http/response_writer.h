#pragma once
// What a handler writes its reply into. The server frames the body afterwards:
// status 200, Date, a sniffed Content-Type, and Content-Length or chunking.

#include <string>
#include <string_view>

#include "http/request.h"

namespace peerlet::http {

class ResponseWriter {
 public:
  explicit ResponseWriter(std::string& body) : body_(body) {}

  // Appends to the reply body. Never fails: a client that has gone is noticed
  // by the connection, not by the handler.
  void write(std::string_view bytes) { body_.append(bytes); }

 private:
  std::string& body_;
};

using Handler = void (*)(ResponseWriter&, const Request&);

}  // namespace peerlet::http
