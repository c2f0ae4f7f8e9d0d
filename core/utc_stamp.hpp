#pragma once
// "YYYYMMDD-HHMMSS" in UTC for file names.
#include <cstdint>
#include <string>

namespace tavimo::core {

// Whole seconds since 1970-01-01 UTC to the proleptic Gregorian date and time; negative counts as 0.
std::string format_utc_stamp(std::int64_t seconds);

}  // namespace tavimo::core
