/*
 * Checks which text getClientIP picks as the address of a request: the first comma-separated entry
 * of the first X-Forwarded-For field, trimmed of Unicode white space, then the first X-Real-Ip
 * field untouched, then the peer address with its port. Two tests hold tables of rows and pass
 * them to expectAddresses, which builds a request from each row and compares the result. The last
 * test looks at where the result points rather than at its text.
 */
#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "web/client_ip.h"

namespace peerlet::web {
namespace {

using Header = std::pair<std::string_view, std::string_view>;

// One row of a table, filled by position, so the order of the fields must match the rows. The
// views refer to string literals, which outlive the tables.
struct ClientIPCase {
  const char* name;
  // A vector of pairs keeps repeated names apart, which the rows with two fields of the same name
  // depend on.
  std::vector<Header> headers;  // added in order, as the parser would
  std::string_view remoteAddr;
  std::string_view want;
};

void expectAddresses(std::span<const ClientIPCase> cases) {
  for (const auto& c : cases) {
    // A fresh request for each row keeps the headers of one row from deciding the next.
    http::Request request;
    request.remoteAddr = c.remoteAddr;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // A mismatch does not end the loop, so one run reports every failing row by its name.
    EXPECT_EQ(getClientIP(request), c.want) << c.name;
  }
}

TEST(GetClientIP, ChoosesTheAddress) {
  const ClientIPCase cases[] = {
      {"first forwarded entry",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}},
       "192.0.2.7:812",
       "203.0.113.9"},
      {"single forwarded entry",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "192.0.2.7:812",
       "203.0.113.9"},
      {"leading comma gives empty, real ip not consulted",
       {{"X-Forwarded-For", ",10.0.0.1"}, {"X-Real-Ip", "198.51.100.4"}},
       "192.0.2.7:812",
       ""},
      {"white space only first entry gives empty",
       {{"X-Forwarded-For", "  \t, 10.0.0.1"}, {"X-Real-Ip", "198.51.100.4"}},
       "192.0.2.7:812",
       ""},
      {"forwarded wins over real ip",
       {{"X-Real-Ip", "198.51.100.4"}, {"X-Forwarded-For", "203.0.113.9"}},
       "192.0.2.7:812",
       "203.0.113.9"},
      {"inner white space stays", {{"X-Forwarded-For", "a b , c"}}, "192.0.2.7:812", "a b"},
      {"real ip returned whole",
       {{"X-Real-Ip", "198.51.100.4, 10.0.0.1"}},
       "192.0.2.7:812",
       "198.51.100.4, 10.0.0.1"},
      {"real ip not trimmed", {{"X-Real-Ip", " 198.51.100.4 "}}, "192.0.2.7:812", " 198.51.100.4 "},
      {"first forwarded field wins",
       {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-For", "192.0.2.2"}},
       "192.0.2.7:812",
       "192.0.2.1"},
      {"first real ip field wins",
       {{"X-Real-Ip", "192.0.2.1"}, {"X-Real-Ip", "192.0.2.2"}},
       "192.0.2.7:812",
       "192.0.2.1"},
      {"empty forwarded falls to real ip",
       {{"X-Forwarded-For", ""}, {"X-Real-Ip", "198.51.100.4"}},
       "192.0.2.7:812",
       "198.51.100.4"},
      {"empty first forwarded field is not replaced by a later one",
       {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "192.0.2.2"}},
       "192.0.2.7:812",
       "192.0.2.7:812"},
      {"empty both falls to peer",
       {{"X-Forwarded-For", ""}, {"X-Real-Ip", ""}},
       "192.0.2.7:812",
       "192.0.2.7:812"},
      {"no header, IPv4 peer", {}, "192.0.2.7:812", "192.0.2.7:812"},
      {"no header, IPv6 peer", {}, "[::1]:812", "[::1]:812"},
      {"other headers ignored", {{"Forwarded", "for=203.0.113.9"}}, "[::1]:812", "[::1]:812"},
      {"lower-case forwarded name",
       {{"x-forwarded-for", "203.0.113.9"}},
       "[::1]:812",
       "203.0.113.9"},
      {"upper-case real ip name", {{"X-REAL-IP", "198.51.100.4"}}, "[::1]:812", "198.51.100.4"},
      {"header text passed on unchecked", {{"X-Real-Ip", "<html>"}}, "[::1]:812", "<html>"},
  };
  expectAddresses(cases);
}

// Trimming must go by whole code points: the pair C2 A0 is removed, while a lone A0 stays. The
// literals are split after an escape because a hex escape takes in every hex digit that follows,
// so "\xA0" joined to "203" would be read as one oversized escape.
TEST(GetClientIP, TrimsUnicodeWhiteSpace) {
  const ClientIPCase cases[] = {
      {"ASCII controls",
       {{"X-Forwarded-For", "\t\n\v\f\r 203.0.113.9\r\n\t, x"}},
       "",
       "203.0.113.9"},
      {"no-break space U+00A0",
       {{"X-Forwarded-For",
         "\xC2\xA0"
         "203.0.113.9\xC2\xA0"}},
       "",
       "203.0.113.9"},
      {"next line U+0085",
       {{"X-Forwarded-For",
         "\xC2\x85"
         "203.0.113.9"}},
       "",
       "203.0.113.9"},
      {"ideographic space U+3000",
       {{"X-Forwarded-For",
         "\xE3\x80\x80"
         "203.0.113.9\xE3\x80\x80"}},
       "",
       "203.0.113.9"},
      {"line separator U+2028",
       {{"X-Forwarded-For", "203.0.113.9\xE2\x80\xA8,x"}},
       "",
       "203.0.113.9"},
      {"ogham, en quad, hair space, narrow and math spaces",
       {{"X-Forwarded-For",
         "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
         "203.0.113.9\xE2\x80\xAF\xE2\x81\x9F\xE2\x80\xA9"}},
       "",
       "203.0.113.9"},
      {"only Unicode white space gives empty",
       {{"X-Forwarded-For", "\xC2\xA0\xE3\x80\x80"}, {"X-Real-Ip", "198.51.100.4"}},
       "",
       ""},
      // Not white space: invalid UTF-8, truncated encodings, and neighbours
      // of white-space code points (U+200B zero width space, U+00A1).
      {"lone invalid byte kept",
       {{"X-Forwarded-For",
         "\xA0"
         "203.0.113.9\xA0"}},
       "",
       "\xA0"
       "203.0.113.9\xA0"},
      {"truncated encoding kept",
       {{"X-Forwarded-For",
         "\xE3\x80"
         "203.0.113.9\xE3\x80"}},
       "",
       "\xE3\x80"
       "203.0.113.9\xE3\x80"},
      {"zero width space kept",
       {{"X-Forwarded-For",
         "\xE2\x80\x8B"
         "203.0.113.9"}},
       "",
       "\xE2\x80\x8B"
       "203.0.113.9"},
      {"inverted exclamation kept",
       {{"X-Forwarded-For", "203.0.113.9\xC2\xA1"}},
       "",
       "203.0.113.9\xC2\xA1"},
  };
  expectAddresses(cases);
}

TEST(GetClientIP, ViewsTheRequestStorage) {
  http::Request request;
  // The spaces around the first entry make the expected view start one byte into the stored value
  // and end before its comma.
  request.headers.add("X-Forwarded-For", " 203.0.113.9 , 10.0.0.1");
  const std::string_view stored = request.headers.get("X-Forwarded-For");
  const std::string_view result = getClientIP(request);
  // Stops here on a wrong text, since the bounds below mean something only for the right one.
  ASSERT_EQ(result, "203.0.113.9");
  // Equal text alone would also pass for a view of a copy; these bounds show that the result lies
  // within the stored header value.
  EXPECT_GE(result.data(), stored.data());
  EXPECT_LE(result.data() + result.size(), stored.data() + stored.size());
}

}  // namespace
}  // namespace peerlet::web
