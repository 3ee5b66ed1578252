/*
 * Checks a path in one scan and rebuilds it only when the scan fails, so a path already canonical
 * costs one copy and no cleaning.
 */
#include "http/canonical_path.h"

#include "common/clean_path.h"

namespace peerlet::http {

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Each element starts just after a slash and runs to the next slash or the end.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    // Only the last element may be empty: "/a/" passes, while "/a//" has an empty element before
    // its final slash and fails.
    const bool last = end == path.size();
    if (element.empty() && !last) return false;  // "//"
    if (element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string canonicalPath(std::string_view path) {
  if (isCanonicalPath(path)) return std::string(path);
  std::string cleaned;
  if (path.empty() || path.front() != '/') {
    std::string rooted;
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    cleaned = cleanPath(rooted);
  } else {
    cleaned = cleanPath(path);
  }
  // Puts back the slash that cleaning drops: "/a/b/../" cleans to "/a" and becomes "/a/".
  if (!path.empty() && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

}  // namespace peerlet::http
