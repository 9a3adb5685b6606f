#pragma once

#include <chrono>
#include <string>

namespace vorn::utils {

// UTC time as ISO 8601 with microseconds and a "Z": "2024-01-31T12:00:00.123456Z".
// As Python's isoformat() does, the fraction is left out when it is zero.
std::string iso8601_utc(std::chrono::system_clock::time_point when);
std::string iso8601_utc_now();

}  // namespace vorn::utils
