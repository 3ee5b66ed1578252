#include "http/http_date.h"

#include <cstdio>
#include <ctime>

namespace peerlet::http {

std::string_view httpDate(long seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local long cachedSecond = -1;
  thread_local char text[40];
  if (seconds != cachedSecond) {
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    ::gmtime_r(&t, &utc);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                  utc.tm_mday, kMonths[utc.tm_mon % 12], (utc.tm_year + 1900) % 10000, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    cachedSecond = seconds;
  }
  return std::string_view(text, 29);
}

}  // namespace peerlet::http
