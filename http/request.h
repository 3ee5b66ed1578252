#pragma once
// The parsed request as handlers see it. Every view points into buffers owned
// by the server and stays valid only while the handler runs.

#include <array>
#include <string>
#include <string_view>

namespace peerlet::http {

// The request header fields the server keeps. The parser drops every other
// field, so requests cost nothing for headers the service never reads.
inline constexpr std::array<std::string_view, 2> kKeptHeaders = {"X-Forwarded-For", "X-Real-Ip"};

// First occurrence of each kept header. Names match without regard to case;
// values arrive with leading and trailing spaces and tabs already removed.
class HeaderSet {
 public:
  // Returns the value of the first occurrence of `name`, or "" when absent.
  // A name that is not in kKeptHeaders is always absent.
  std::string_view get(std::string_view name) const;

  // Records a field; only the first occurrence of a kept name is stored.
  void add(std::string_view name, std::string_view value);

  // Forgets every field. Storage of up to `keptCapacity` bytes per value is
  // kept, so reuse does not allocate; larger values give theirs back.
  void clear(std::size_t keptCapacity);

  // Bytes of the values stored.
  std::size_t size() const;

 private:
  std::array<std::string, kKeptHeaders.size()> values_;
  std::array<bool, kKeptHeaders.size()> present_{};
};

struct Request {
  std::string_view method;
  std::string_view target;      // as sent: origin, absolute, authority or asterisk form
  unsigned version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string_view remoteAddr;  // the connection's peer, "host:port" ("[v6]:port" for IPv6)
  HeaderSet headers;
};

}  // namespace peerlet::http
