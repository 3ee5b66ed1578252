/*
 * Turns the hand-over settings into length-prefixed text and back. The decoder walks the bytes
 * with a Reader, asking for the header, fields and trailer in the order the encoder writes them.
 * The Reader's first error sticks and makes later reads fail, so the decoder can run straight
 * through and check for failure once, at the end.
 */
#include "lifecycle/settings_codec.h"

#include <charconv>
#include <optional>

namespace peerlet::lifecycle {
namespace {

constexpr std::string_view kHeader = "peerlet-handover 1\n";
constexpr std::string_view kTrailer = "end\n";
// Five digits reach 99999, enough for any length within kMaxHandOverBytes.
constexpr std::size_t kMaxLengthDigits = 5;

// The key "umask" with the value "027" becomes "umask 3:027" and a line feed; the length counts
// the value's bytes alone.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back(' ');
  out.append(std::to_string(value.size()));
  out.push_back(':');
  out.append(value);
  out.push_back('\n');
}

// to_chars writes no octal prefix, so 027 comes out as "27" and gets the leading zero that
// parseMask insists on. A mask of 0 becomes "00".
std::string octal(mode_t mask) {
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, mask & 07777u, 8);
  return "0" + std::string(digits, result.ptr);
}

// Reads the encoding front to back. The first problem found is kept; every
// later call then fails at once.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Matches byte by byte, so a mismatch is reported at the exact offset and input that stops
  // inside the text counts as ended early.
  bool literal(std::string_view expected) {
    if (failed()) return false;
    for (char c : expected) {
      if (!next(c)) return false;
    }
    return true;
  }

  // "<key> <length>:<value>\n"
  std::optional<std::string_view> field(std::string_view key) {
    if (!literal(key) || !literal(" ")) return std::nullopt;
    std::size_t length = 0;
    std::size_t digits = 0;
    while (!atEnd() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      // No leading zeros, and a bounded count of digits, so the length
      // cannot overflow and every value has exactly one encoding.
      if (digits == kMaxLengthDigits || (digits == 1 && length == 0)) return malformed();
      length = length * 10 + static_cast<std::size_t>(bytes_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    // With no digit read, the end of input means a cut hand-over, while any other byte there is
    // malformed.
    if (digits == 0) return atEnd() ? endedEarly() : malformed();
    if (!literal(":")) return std::nullopt;
    // Checks the bytes left before taking the value by count, so a line feed inside a path is
    // plain data. The returned view points into the input and is valid only as long as those bytes
    // are.
    if (bytes_.size() - pos_ < length) return endedEarly();
    const std::string_view value = bytes_.substr(pos_, length);
    pos_ += length;
    if (!literal("\n")) return std::nullopt;
    return value;
  }

  bool finished() {
    if (failed()) return false;
    if (!atEnd()) {
      malformed();
      return false;
    }
    return true;
  }

  // Marks the value just read as unusable.
  void rejectValue(std::string_view what) {
    if (!failed()) error_ = what;
  }

  const std::string& error() const { return error_; }

 private:
  // An empty text stands for "no error", so every recorded problem needs a non-empty message.
  bool failed() const { return !error_.empty(); }
  bool atEnd() const { return pos_ == bytes_.size(); }

  bool next(char expected) {
    if (atEnd()) {
      endedEarly();
      return false;
    }
    if (bytes_[pos_] != expected) {
      malformed();
      return false;
    }
    ++pos_;
    return true;
  }

  std::nullopt_t endedEarly() {
    if (!failed()) {
      error_ = "input ended after " + std::to_string(bytes_.size()) +
               " bytes, before the settings were complete";
    }
    return std::nullopt;
  }

  std::nullopt_t malformed() {
    if (!failed()) error_ = "malformed input at byte " + std::to_string(pos_);
    return std::nullopt;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Folds the digits in base 8: "027" goes 0, 2, 23, which is octal 27. "27" is refused for its
// missing leading zero, "028" for its last digit.
std::optional<mode_t> parseMask(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.front() != '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  if (value > 0777) return std::nullopt;
  return static_cast<mode_t>(value);
}

// A NUL inside the path would end it early once passed on as a C string, naming a different file.
bool isAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace

std::string encodeHandOverSettings(const HandOverSettings& settings) {
  std::string out(kHeader);
  appendField(out, "pid-file", settings.pidFilePath);
  appendField(out, "umask", octal(settings.fileCreationMask));
  out.append(kTrailer);
  return out;
}

Result<HandOverSettings> decodeHandOverSettings(std::string_view bytes) {
  HandOverSettings settings;
  Reader reader(bytes);
  // The result can be ignored: after a mismatch both field calls return nothing and finished()
  // reports the error.
  reader.literal(kHeader);
  if (const auto path = reader.field("pid-file")) {
    if (isAbsolutePath(*path)) {
      settings.pidFilePath = std::string(*path);
    } else {
      reader.rejectValue("the PID file path is not absolute");
    }
  }
  if (const auto mask = reader.field("umask")) {
    if (const auto parsed = parseMask(*mask)) {
      settings.fileCreationMask = *parsed;
    } else {
      reader.rejectValue("the file-creation mask is not an octal mask of at most 0777");
    }
  }
  reader.literal(kTrailer);
  // Also catches bytes left after the trailer; on failure the partly filled settings are dropped.
  if (!reader.finished()) return Error{"read settings: " + reader.error()};
  return settings;
}

}  // namespace peerlet::lifecycle
