#pragma once
// Request paths in the form the router accepts. A request whose path is not
// canonical is answered with a redirect to the canonical form instead of
// being routed, so one resource has one spelling.

#include <string>
#include <string_view>

namespace peerlet::http {

// The canonical form of a request path for routing: a missing leading slash
// is added, the path is cleaned lexically (cleanPath), and a trailing slash on
// the input is kept on the result unless the result is "/".
// A path is canonical when canonicalPath(p) == p; otherwise the server
// redirects (301) to canonicalPath(p) with the query kept.
// Works on the raw bytes: percent-encoded dots and slashes are not decoded.
std::string canonicalPath(std::string_view path);

// Same answer as canonicalPath(path) == path, in one pass and without
// allocating: the path starts with a slash, and no element is empty (except
// after a final slash), "." or "..".
bool isCanonicalPath(std::string_view path);

}  // namespace peerlet::http
