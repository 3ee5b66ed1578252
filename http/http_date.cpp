/*
 * Formats the Date header text and keeps it per thread, so threads share no state and need no
 * lock.
 */
#include "http/http_date.h"

#include <cstdio>
#include <ctime>

#include "common/per_second_text.h"

namespace peerlet::http {
namespace {

constexpr std::size_t kHTTPDateLength = 29;

// The buffer at out needs 30 bytes: the 29 of text and the terminator snprintf writes.
void formatHTTPDate(long seconds, char* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(seconds);
  // Zeroed so the fields hold defined values even if gmtime_r cannot convert the time.
  tm utc{};
  ::gmtime_r(&t, &utc);
  // The year is cut to four digits so the text always has its fixed length.
  std::snprintf(out, kHTTPDateLength + 1, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                (utc.tm_year + 1900) % 10000, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string_view httpDate(long seconds) {
  thread_local PerSecondText<kHTTPDateLength> text;
  return text.get(seconds, formatHTTPDate);
}

}  // namespace peerlet::http
