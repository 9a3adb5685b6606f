#include "utils/iso_time.h"

#include <regex>

#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

using namespace std::chrono;

TEST(Iso8601, FormatsUtcWithMicrosecondsAndZ) {
  const sys_days day = year{2024} / January / 31;
  EXPECT_EQ(iso8601_utc(day + hours{12} + microseconds{123456}), "2024-01-31T12:00:00.123456Z");
  EXPECT_EQ(iso8601_utc(day + hours{23} + minutes{59} + seconds{59} + nanoseconds{999999999}),
            "2024-01-31T23:59:59.999999Z");  // truncated, not rounded into the next day
  EXPECT_EQ(iso8601_utc(day + microseconds{7}), "2024-01-31T00:00:00.000007Z");
  // Like Python's isoformat(): no fraction when it is zero.
  EXPECT_EQ(iso8601_utc(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00Z");
}

TEST(Iso8601, NowHasTheSameShape) {
  EXPECT_TRUE(std::regex_match(iso8601_utc_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
}

}  // namespace
}  // namespace vorn::utils
