#include "log_lines.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

namespace peerlet::test {
namespace {

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::regex kKnownLine(
    "Starting server on :90|" + kStamp +
    R"((Server started|Server stopped|Handled request from [A-Za-z0-9.:\[\]-]*|)"
    R"(http: Accept error: accept tcp \[::\]:90: accept4: [A-Za-z ]+; )"
    R"(retrying in (\d+ms|1s)))");
const std::regex kRetry(kStamp + R"(http: Accept error: .*; retrying in (\d+)(ms|s))");

// A log under load holds millions of lines, which the regular expressions
// above would take minutes to read under a sanitizer: the frequent forms
// are matched by hand, and the expressions see only the rest.

// The message after a line's time stamp; nullopt for a line without one.
std::optional<std::string_view> stampedMessage(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  return line.substr(kShape.size());
}

// The address of a "Handled request from" line: letters, digits and
// '.', ':', '-', '[', ']' only.
std::optional<std::string_view> handledAddress(std::string_view line) {
  constexpr std::string_view kHandled = "Handled request from ";
  const std::optional<std::string_view> message = stampedMessage(line);
  if (!message || message->substr(0, kHandled.size()) != kHandled) return std::nullopt;
  const std::string_view address = message->substr(kHandled.size());
  for (const char c : address) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != ':' && c != '-' && c != '[' && c != ']') return std::nullopt;
  }
  return address;
}

bool matches(std::string_view line, const std::regex& expression, std::cmatch* m = nullptr) {
  std::cmatch ignored;
  return std::regex_match(line.data(), line.data() + line.size(), m ? *m : ignored, expression);
}

// Calls `each` with every whole line; returns the torn rest ("" when none).
template <typename Each>
std::string_view forEachLine(std::string_view log, Each each) {
  for (std::size_t end; (end = log.find('\n')) != std::string_view::npos;) {
    each(log.substr(0, end));
    log.remove_prefix(end + 1);
  }
  return log;
}

}  // namespace

std::vector<std::string> unknownLogLines(std::string_view log) {
  std::vector<std::string> unknown;
  const std::string_view torn = forEachLine(log, [&](std::string_view line) {
    const std::optional<std::string_view> message = stampedMessage(line);
    const bool common = handledAddress(line) ||
                        (message && (*message == "Server started" || *message == "Server stopped"));
    if (!common && !matches(line, kKnownLine)) unknown.emplace_back(line);
  });
  if (!torn.empty()) unknown.emplace_back(torn);
  return unknown;
}

std::map<std::string, int> handledAddresses(std::string_view log) {
  std::map<std::string, int> seen;
  forEachLine(log, [&](std::string_view line) {
    if (const std::optional<std::string_view> address = handledAddress(line)) {
      ++seen[std::string(*address)];
    }
  });
  return seen;
}

std::vector<std::chrono::milliseconds> acceptRetryDelays(std::string_view log) {
  std::vector<std::chrono::milliseconds> delays;
  forEachLine(log, [&](std::string_view line) {
    std::cmatch m;
    if (line.find("; retrying in ") == std::string_view::npos || !matches(line, kRetry, &m)) return;
    const long n = std::stol(m[1].str());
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
  // The last whole line: what lies between the last two line feeds.
  const std::size_t end = log.rfind('\n');
  if (end == std::string_view::npos) return "";
  const std::size_t previous = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
  const std::size_t begin = previous == std::string_view::npos ? 0 : previous + 1;
  const std::string_view line = log.substr(begin, end - begin);
  return std::string(stampedMessage(line).value_or(line));
}

}  // namespace peerlet::test
