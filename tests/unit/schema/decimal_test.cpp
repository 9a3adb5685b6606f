// Exact decimals: text in and out, scaling with both roundings, ordering, and exact binary
// values of doubles.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "schema/decimal.h"

namespace vorn::schema {
namespace {

using Rounding = Decimal::Rounding;

// Each case parses text and prints it back in its shortest form. Leading zeros and trailing
// fractional zeros drop, a negative zero prints as "0", and a bare leading or trailing point is
// accepted. An exponent is folded into the digits, so "1.5E+3" prints "1500" and "1e-8" prints
// eight fractional places. The last case keeps 39 significant digits, more than any 64-bit integer
// holds.
TEST(Decimal, ParsesAndPrintsExactly) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"0", "0"},
      {"-0.000", "0"},
      {"1.50", "1.5"},
      {"+7", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0.000000019", "0.000000019"},
      {"-71.460989", "-71.460989"},
      {"1e-8", "0.00000001"},
      {"1.5E+3", "1500"},
      {"00012.3400", "12.34"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
  };
  // The streamed text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(Decimal::parse(c.text).to_string(), c.printed) << c.text;
}

// Refused: text with no digit, a doubled point, a hexadecimal prefix, surrounding spaces, a comma,
// or a word naming a special double value. An exponent of 65 is refused in either direction.
TEST(Decimal, RefusesWhatIsNotADecimal) {
  for (const char* text : {"", "-", ".", "1..2", "1.2.3", "e5", "1e", "1e+", "0x10", " 1", "1 ", "NaN", "inf", "1,5",
                           "1e65", "1e-65"})
    EXPECT_THROW(Decimal::parse(text), error::ValueError) << text;
  // Sixty-five digits with no point or exponent are refused as well, while the 39-digit case in
  // the parsing test is accepted.
  EXPECT_THROW(Decimal::parse(std::string(65, '1')), error::ValueError);
}

// scaled(places, rounding) multiplies by ten to the power places and then rounds to an integer.
// For "1.001" at 2 places the exact product 100.1 becomes 100 toward zero and 101 away from zero,
// and "-1.001" mirrors this to -100 and -101. Exact products such as 42.990605 at 7 places give
// the same integer both ways.
TEST(Decimal, ScalesWithEitherRounding) {
  const struct {
    const char* text;
    int places;
    std::int64_t toward_zero;
    std::int64_t away_from_zero;
  } cases[] = {
      {"0.000000019", 8, 1, 2},
      {"1.001", 2, 100, 101},
      {"1.00", 2, 100, 100},
      {"-1.001", 2, -100, -101},
      {"42.990605", 7, 429906050, 429906050},
      {"0.00000000001", 8, 0, 1},
      {"123", 8, 12300000000, 12300000000},
      {"0", 8, 0, 0},
  };
  for (const auto& c : cases) {
    // One parsed value feeds both roundings, so any difference between them comes from the
    // rounding alone.
    const auto value = Decimal::parse(c.text);
    EXPECT_EQ(value.scaled(c.places, Rounding::toward_zero), c.toward_zero) << c.text;
    EXPECT_EQ(value.scaled(c.places, Rounding::away_from_zero), c.away_from_zero) << c.text;
  }
}

// The int64 maximum 9223372036854775807 is 92233720368.54775807 at 8 places, so one step above it
// throws instead of wrapping. The uint64 maximum 18446744073709551615 is 184467440737.09551615 at
// 8 places, and it bounds scaled_unsigned the same way.
TEST(Decimal, ScalingOutOfRangeFails) {
  EXPECT_THROW(Decimal::parse("92233720368.54775808").scaled(8, Rounding::toward_zero), error::ValueError);
  EXPECT_EQ(Decimal::parse("92233720368.54775807").scaled(8, Rounding::toward_zero),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Decimal::parse("184467440737.09551615").scaled_unsigned(8, Rounding::toward_zero),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(Decimal::parse("184467440737.09551616").scaled_unsigned(8, Rounding::toward_zero), error::ValueError);
  // scaled_unsigned refuses a negative value; here it would scale to -1.
  EXPECT_THROW(Decimal::parse("-0.01").scaled_unsigned(2, Rounding::toward_zero), error::ValueError);
  // "1e60" parses, because the parse limit is an exponent of 65, but at 8 places it lies far
  // beyond int64.
  EXPECT_THROW(Decimal::parse("1e60").scaled(8, Rounding::toward_zero), error::ValueError);
}

TEST(Decimal, IntegersAndOrdering) {
  // Decimal(n, places) reads n as holding that many fractional digits, so -338688000 with 7 places
  // is -33.8688.
  EXPECT_EQ(Decimal(-338688000, 7).to_string(), "-33.8688");
  // The int64 minimum has no positive counterpart in int64, yet it still prints in full.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min(), 0).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_unsigned(1, 8).to_string(), "0.00000001");
  EXPECT_EQ(Decimal::from_unsigned(150000000, 8), Decimal::parse("1.5"));

  // Ordering compares values, not text, so a seventh fractional digit counts and "90.000" equals
  // the whole number 90.
  EXPECT_LT(Decimal::parse("-90.0000001"), Decimal(-90));
  EXPECT_GT(Decimal::parse("90.0000001"), Decimal(90));
  EXPECT_EQ(Decimal::parse("90.000"), Decimal(90));
  EXPECT_LT(Decimal::parse("0.001"), Decimal::parse("0.01"));
  EXPECT_LT(Decimal(0), Decimal::parse("0.001"));
  // Among negatives, the larger magnitude is the smaller value.
  EXPECT_LT(Decimal::parse("-0.01"), Decimal::parse("-0.001"));
  EXPECT_LT(Decimal::parse("99.9"), Decimal(100));
}

// from_double converts the binary value exactly, with no shortest-decimal rounding, so 0.1 yields
// all 55 fractional digits of the nearest double.
TEST(Decimal, DoublesAtTheirExactBinaryValue) {
  EXPECT_EQ(Decimal::from_double(1.5).to_string(), "1.5");
  EXPECT_EQ(Decimal::from_double(-2.0).to_string(), "-2");
  EXPECT_EQ(Decimal::from_double(0.1).to_string(), "0.1000000000000000055511151231257827021181583404541015625");
  // float 0.29 lies just below 0.29: its dewies are cut to 28999999.
  EXPECT_EQ(Decimal::from_double(static_cast<double>(0.29f)).scaled(8, Rounding::toward_zero), 28999999);
  // 1e20 is exactly representable, so it prints with no fraction.
  EXPECT_EQ(Decimal::from_double(1e20).to_string(), "100000000000000000000");
  // NaN and infinity have no decimal value, so both throw.
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()), error::ValueError);
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), error::ValueError);
}

}  // namespace
}  // namespace vorn::schema
