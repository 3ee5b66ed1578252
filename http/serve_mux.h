#pragma once
// The request multiplexer: maps request paths to handlers, and answers itself
// what must never reach a handler (non-canonical paths, the "*" target).

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace peerlet::http {

struct Routing {
  enum class Outcome {
    Handled,          // a handler wrote the body
    Redirect,         // 301 to `location`
    OptionsAsterisk,  // "OPTIONS *": 200 with an empty body
    BadRequest,       // 400
    NotFound,         // 404: no pattern matches
  };
  Outcome outcome = Outcome::NotFound;
};

class ServeMux {
 public:
  // Binds a handler to a pattern. A pattern ending in "/" matches every path
  // below it ("/" matches all); any other pattern matches only itself. The
  // longest matching pattern wins. Registration happens before serving.
  void handle(std::string pattern, Handler handler);

  // Routes one request. Handler output goes to `body`; a redirect's target to
  // `location`. Both are cleared first.
  Routing route(const Request& request, std::string& body, std::string& location) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  Handler match(std::string_view path) const;

  std::vector<Entry> entries_;
};

}  // namespace peerlet::http
