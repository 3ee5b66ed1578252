// The command-line values the bench's own clients share: whole numbers in a
// range and comma-separated lists of local IPv4 addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace peerlet::bench {

inline bool parseNumber(std::string_view text, long min, long max, long* value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && *value >= min &&
         *value <= max;
}

inline bool parseIPv4(const std::string& text, in_addr* address) {
  return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

// Every entry of "a,b,c" as an address; false when one is not an address or
// the list is empty.
inline bool parseIPv4List(std::string_view list, std::vector<in_addr>* addresses) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    in_addr address;
    if (!parseIPv4(std::string(list.substr(0, comma)), &address)) return false;
    addresses->push_back(address);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return !addresses->empty();
}

}  // namespace peerlet::bench
