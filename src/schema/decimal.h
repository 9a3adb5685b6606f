#pragma once
// Exact decimal numbers for fee amounts and coordinates: parsed from and printed to decimal
// text without passing through binary floating point, and scaled to integers with an
// explicit rounding rule.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::schema {

class Decimal {
 public:
  enum class Rounding {
    toward_zero,     // cut off the fraction
    away_from_zero,  // any non-zero fraction adds one unit
  };

  Decimal() = default;  // zero
  explicit Decimal(std::int64_t value) : Decimal(value, 0) {}
  // value / 10^places
  Decimal(std::int64_t value, int places);
  static Decimal from_unsigned(std::uint64_t value, int places = 0);

  // [+|-] digits [. digits] [e|E [+|-] digits], or with the digits only after the point.
  // At most 64 characters, exponent within +-64. Throws error::ValueError.
  static Decimal parse(std::string_view text);
  // The exact value of a finite double (every double is a finite binary fraction).
  // Throws error::ValueError on NaN and infinities.
  static Decimal from_double(double value);

  // Plain notation, no exponent; the fraction without trailing zeros ("1.5", "0.00000001", "-42").
  std::string to_string() const;

  // value * 10^places rounded as asked. Throws error::ValueError when that does not fit.
  std::int64_t scaled(int places, Rounding rounding) const;
  std::uint64_t scaled_unsigned(int places, Rounding rounding) const;

  bool is_zero() const { return digits_ == "0"; }
  bool is_negative() const { return negative_; }

  std::strong_ordering operator<=>(const Decimal& other) const;
  bool operator==(const Decimal& other) const = default;

 private:
  // value = (negative ? -1 : 1) * digits * 10^exponent; digits without leading zeros and
  // without trailing zeros (moved into the exponent), zero is "0" with exponent 0, never negative.
  bool negative_ = false;
  std::string digits_ = "0";
  std::int32_t exponent_ = 0;

  static Decimal normalized(bool negative, std::string digits, std::int64_t exponent);
};

}  // namespace vorn::schema
