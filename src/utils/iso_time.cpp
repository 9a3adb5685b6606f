/*
 * Formats a system_clock time as ISO 8601 UTC, truncated to microseconds. The date comes from the
 * day count and the clock time from the remainder since midnight.
 */
#include "utils/iso_time.h"

#include <fmt/format.h>

namespace vorn::utils {

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when);
  // The start of the day gives the date; subtracting it leaves the time of day.
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  const auto fraction = time.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  // A fraction of 123 µs prints as ".000123", and a zero fraction is omitted.
  if (fraction != 0) text += fmt::format(".{:06}", fraction);
  text.push_back('Z');
  return text;
}

std::string iso8601_utc_now() { return iso8601_utc(std::chrono::system_clock::now()); }

}  // namespace vorn::utils
