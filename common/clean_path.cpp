#include "common/clean_path.h"

namespace peerlet {
namespace {

bool endsElement(std::string_view path, std::size_t i) {
  return i == path.size() || path[i] == '/';
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  // The result is never longer than the input, so one reservation suffices.
  std::string out;
  out.reserve(path.size());
  std::size_t read = 0;
  // Where ".." may no longer remove an element: just past the root, or past
  // the leading ".." elements a relative path keeps.
  std::size_t backtrackLimit = 0;
  if (rooted) {
    out.push_back('/');
    read = 1;
    backtrackLimit = 1;
  }

  while (read < path.size()) {
    if (path[read] == '/') {
      ++read;  // empty element
    } else if (path[read] == '.' && endsElement(path, read + 1)) {
      ++read;  // "." element
    } else if (path[read] == '.' && path[read + 1] == '.' && endsElement(path, read + 2)) {
      read += 2;
      if (out.size() > backtrackLimit) {
        // Remove the last element together with the slash before it.
        std::size_t w = out.size() - 1;
        while (w > backtrackLimit && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to remove in a relative path: the ".." stays.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        backtrackLimit = out.size();
      }
      // A rooted path drops ".." at the root: "/.." is "/".
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      while (read < path.size() && path[read] != '/') out.push_back(path[read++]);
    }
  }

  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view base, std::string_view relative) {
  if (base.empty() || (!relative.empty() && relative.front() == '/')) return cleanPath(relative);
  if (relative.empty()) return cleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + relative.size());
  joined.append(base).push_back('/');
  joined.append(relative);
  return cleanPath(joined);
}

}  // namespace peerlet
