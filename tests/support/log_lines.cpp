/*
 * Cuts the log into whole lines with one helper and matches each line in full, so a message with
 * extra text before or after it is not taken for a known one. Only unknownLogLines() looks at what
 * follows the last line feed; the other line readers ignore it, so a line still being written does
 * not disturb them.
 */
#include "log_lines.h"

#include <algorithm>
#include <regex>
#include <string>

namespace peerlet::test {
namespace {

// Must stay above the patterns: they are built from it, and objects at namespace scope are
// initialized in the order of their definitions.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// The outer alternatives are the bare announcement and everything from the stamp on, so a stamped
// announcement does not match.
const std::regex kKnownLine(
    "Starting server on :90|" + kStamp +
    R"((Server started|Server stopped|Handled request from [A-Za-z0-9.:\[\]-]*|)"
    R"(http: Accept error: accept tcp \[::\]:90: accept4: [A-Za-z ]+; )"
    R"(retrying in (\d+ms|1s)))");
const std::regex kHandled(kStamp + R"(Handled request from ([A-Za-z0-9.:\[\]-]*))");
const std::regex kRetry(kStamp + R"(http: Accept error: .*; retrying in (\d+)(ms|s))");
const std::regex kStamped(kStamp + "(.*)");

// Calls `each` with every whole line; returns the torn rest ("" when none).
template <typename Each>
std::string_view forEachLine(std::string_view log, Each each) {
  for (std::size_t end; (end = log.find('\n')) != std::string_view::npos;) {
    each(std::string(log.substr(0, end)));
    log.remove_prefix(end + 1);
  }
  return log;
}

}  // namespace

std::vector<std::string> unknownLogLines(std::string_view log) {
  std::vector<std::string> unknown;
  const std::string_view torn = forEachLine(log, [&](const std::string& line) {
    if (!std::regex_match(line, kKnownLine)) unknown.push_back(line);
  });
  if (!torn.empty()) unknown.emplace_back(torn);
  return unknown;
}

std::map<std::string, int> handledAddresses(std::string_view log) {
  std::map<std::string, int> seen;
  forEachLine(log, [&](const std::string& line) {
    std::smatch m;
    if (std::regex_match(line, m, kHandled)) ++seen[m[1].str()];
  });
  return seen;
}

std::vector<std::chrono::milliseconds> acceptRetryDelays(std::string_view log) {
  std::vector<std::chrono::milliseconds> delays;
  forEachLine(log, [&](const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kRetry)) return;
    const long n = std::stol(m[1].str());
    // "retrying in 5ms" gives 5 and "retrying in 1s" gives 1000.
    delays.emplace_back(m[2].str() == "s" ? n * 1000 : n);
  });
  return delays;
}

std::vector<std::chrono::milliseconds> doublingRetryDelays(std::size_t count) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> delays;
  // A count of 10 gives 5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000: the step to 1280 is cut to
  // the cap, and doubling from there is cut again.
  for (milliseconds d{5}; delays.size() < count; d = std::min(2 * d, milliseconds(1000))) {
    delays.push_back(d);
  }
  return delays;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Moving on by one character, not by the length of the part, is what finds overlaps: "aa" is
  // counted twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string lastLogMessage(std::string_view log) {
  std::string last;
  forEachLine(log, [&](const std::string& line) {
    std::smatch m;
    // A line without a stamp, such as the announcement, is kept whole.
    last = std::regex_match(line, m, kStamped) ? m[1].str() : line;
  });
  return last;
}

}  // namespace peerlet::test
