/*
 * Turns a request's target into an outcome and runs the handler whose pattern fits. route()
 * settles "*" first, then redirects a non-canonical path before looking up any pattern, so match()
 * sees only canonical paths or the "/" that stands in for a CONNECT target. Path and query are
 * views into the request's target, which must outlive them.
 */
#include "http/serve_mux.h"

#include "http/canonical_path.h"

namespace peerlet::http {
namespace {

struct SplitTarget {
  std::string_view path;
  std::string_view query;  // without the "?"
};

// Splits a request target into path and query. An absolute-form target
// ("http://host/p?q") is routed by its path; any other form is taken as a path.
SplitTarget splitTarget(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && scheme > 0 && target.find_first_of("/?") > scheme) {
    const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  SplitTarget split{target, {}};
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    split.path = target.substr(0, q);
    split.query = target.substr(q + 1);
  }
  return split;
}

}  // namespace

void ServeMux::handle(std::string pattern, Handler handler) {
  for (Entry& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = handler;
      return;
    }
  }
  entries_.push_back(Entry{std::move(pattern), handler});
}

Handler ServeMux::match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    const std::string_view p = e.pattern;
    const bool matches = p.ends_with('/') ? path.starts_with(p) : path == p;
    // Two different patterns of equal length cannot both match, and handle() keeps patterns
    // unique, so registration order never decides.
    if (matches && (best == nullptr || p.size() > best->pattern.size())) best = &e;
  }
  return best ? best->handler : nullptr;
}

Routing ServeMux::route(const Request& request, std::string& body, std::string& location) const {
  body.clear();
  location.clear();
  if (request.target == "*") {
    return {request.method == "OPTIONS" ? Routing::Outcome::OptionsAsterisk
                                        : Routing::Outcome::BadRequest};
  }
  std::string_view path = "/";
  if (request.method != "CONNECT") {
    const SplitTarget split = splitTarget(request.target);
    if (!isCanonicalPath(split.path)) {
      location = canonicalPath(split.path);
      // "/\host" in a Location is read by browsers as "//host", another site.
      for (std::size_t at = location.find('\\'); at != std::string::npos;
           at = location.find('\\', at)) {
        // The replacement holds no backslash, so searching again from the same position ends.
        location.replace(at, 1, "%5C");
      }
      // Appended after the escaping, so the query keeps its bytes unchanged.
      if (!split.query.empty()) {
        location += '?';
        location += split.query;
      }
      return {Routing::Outcome::Redirect};
    }
    path = split.path;
  }
  const Handler handler = match(path);
  if (handler == nullptr) return {Routing::Outcome::NotFound};
  ResponseWriter writer(body);
  handler(writer, request);
  return {Routing::Outcome::Handled};
}

}  // namespace peerlet::http
