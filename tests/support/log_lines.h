#pragma once
// The service's log file as a test reads it: whole lines of the forms the
// service writes, the addresses of handled requests, the accept retry delays.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace peerlet::test {

// Lines that are not one whole line of a message the service writes: the
// untimestamped announcement, or a stamped "Server started", "Server
// stopped", "Handled request from <address>" or accept retry line. A last
// line without its line feed is torn and listed too. Addresses are limited to
// the characters of IP literals, ports and the tags tests send (letters,
// digits, '.', ':', '-', brackets), so two lines run together never pass.
std::vector<std::string> unknownLogLines(std::string_view log);

// How often each address appears in a whole "Handled request from" line.
std::map<std::string, int> handledAddresses(std::string_view log);

// The delays of the "http: Accept error: ...; retrying in ..." lines, in order.
std::vector<std::chrono::milliseconds> acceptRetryDelays(std::string_view log);

// What `count` consecutive accept failures must log: 5ms, doubling, capped
// at 1s.
std::vector<std::chrono::milliseconds> doublingRetryDelays(std::size_t count);

// How many times `part` occurs in `text`, overlapping occurrences included.
std::size_t occurrences(std::string_view text, std::string_view part);

// The message of the last whole line ("" for none), without its time stamp.
std::string lastLogMessage(std::string_view log);

}  // namespace peerlet::test
