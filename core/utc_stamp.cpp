/*
 * Splits seconds into days and time of day, then finds the date by integer arithmetic.
 */
#include "core/utc_stamp.hpp"

#include <fmt/format.h>

namespace tavimo::core {

std::string format_utc_stamp(std::int64_t secs) {
  if (secs < 0) secs = 0;
  long long days = secs / 86400, rem = secs % 86400;
  // Days since 1970-01-01 to a civil date over 400-year eras counted from 0000-03-01.
  long long z = days + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, putting the leap day last: doy 306 gives mp 10 and d 1, January 1 of
  // the next civil year.
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

}  // namespace tavimo::core
