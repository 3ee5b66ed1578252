#pragma once
// Lexical path cleaning: the same answers for the same text, without looking
// at the file system, so symbolic links are never followed.

#include <string>
#include <string_view>

namespace peerlet {

// Lexical cleaning of a slash-separated path: collapses runs of slashes,
// drops "." elements, removes each ".." with the element before it, drops
// ".." at the start of a rooted path, and gives "." for an empty result
// ("/" for a rooted one). A trailing slash is removed (except for "/").
std::string cleanPath(std::string_view path);

// Joins `relative` to the absolute directory `base` and cleans the result; an
// absolute `relative` ignores base.
std::string joinPath(std::string_view base, std::string_view relative);

}  // namespace peerlet
