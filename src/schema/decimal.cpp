/*
 * Implements Decimal as a sign, a digit string and a power-of-ten exponent, and every constructor
 * and parser passes through normalized() to reach one canonical form. Parsing and from_double
 * build the digits exactly. Only scaled() and scaled_unsigned() round, and they use Boost's
 * arbitrary-precision integers so the range check sees the full value before it is narrowed.
 * Because each value has a single representation, comparison works directly on the digit strings
 * and exponents.
 */
#include "schema/decimal.h"

#include <cmath>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

#include "error/errors.h"

namespace vorn::schema {

namespace {

using boost::multiprecision::cpp_int;

constexpr std::size_t kMaxText = 64;
constexpr int kMaxTextExponent = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void invalid(std::string_view text) {
  throw error::ValueError("Invalid decimal value: " + std::string(text.substr(0, kMaxText)));
}

}  // namespace

Decimal Decimal::normalized(bool negative, std::string digits, std::int64_t exponent) {
  const auto first = digits.find_first_not_of('0');
  // An all-zero digit string becomes the default zero, so "-0" or "000" never yields a negative or
  // unnormalised zero.
  if (first == std::string::npos) return Decimal();
  digits.erase(0, first);
  const auto last = digits.find_last_not_of('0');
  // Example: digits "001200" with exponent -3 become "1200", whose last non-zero digit is at index
  // 1. The exponent gains 2, giving "12" with exponent -1, i.e. 1.2.
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);
  // The exponent is stored as int32 and must stay within half of that type's range in either
  // direction, otherwise the value is refused.
  if (exponent < std::numeric_limits<std::int32_t>::min() / 2 || exponent > std::numeric_limits<std::int32_t>::max() / 2)
    throw error::ValueError("Decimal value out of range");
  Decimal out;
  out.negative_ = negative;
  out.digits_ = std::move(digits);
  out.exponent_ = static_cast<std::int32_t>(exponent);
  return out;
}

Decimal::Decimal(std::int64_t value, int places) {
  const bool negative = value < 0;
  // Negating through uint64 keeps INT64_MIN exact.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  *this = normalized(negative, std::to_string(magnitude), -static_cast<std::int64_t>(places));
}

Decimal Decimal::from_unsigned(std::uint64_t value, int places) {
  return normalized(false, std::to_string(value), -static_cast<std::int64_t>(places));
}

Decimal Decimal::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) invalid(text);
  std::size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  std::string digits;
  std::size_t integer_digits = 0, fraction_digits = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    digits += text[pos++];
    ++integer_digits;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) {
      digits += text[pos++];
      ++fraction_digits;
    }
  }
  // A lone "." or a bare sign has no digits and is refused, while "5." and ".5" are both accepted.
  if (integer_digits + fraction_digits == 0) invalid(text);
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      exponent = exponent * 10 + (text[pos++] - '0');
      // Checking after each digit stops accumulation just past 64, so a long exponent string
      // cannot overflow.
      if (exponent > kMaxTextExponent) invalid(text);
    }
    if (pos == start) invalid(text);
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != text.size()) invalid(text);
  // Fraction digits lower the exponent. "1.50e2" collects "150" with 2 fraction digits and
  // exponent 2, giving 150 × 10^0, normalised to "15" with exponent 1.
  return normalized(negative, std::move(digits), exponent - static_cast<std::int64_t>(fraction_digits));
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw error::ValueError("Invalid decimal value: not a finite number");
  if (value == 0) return Decimal();
  int binary_exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &binary_exponent);  // in [0.5, 1)
  // 53 bits hold every double's mantissa exactly.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  // The value equals mantissa × 2^shift exactly. For 0.5, frexp gives 0.5 and exponent 0, so
  // mantissa is 2^52 and shift is -53.
  const int shift = binary_exponent - 53;
  if (shift >= 0) {
    const cpp_int whole = cpp_int(mantissa) << shift;
    return normalized(value < 0, whole.str(), 0);
  }
  // m / 2^k = m * 5^k / 10^k
  const cpp_int scaled = cpp_int(mantissa) * boost::multiprecision::pow(cpp_int(5), static_cast<unsigned>(-shift));
  // Continuing 0.5: 2^52 × 5^53 is 5 followed by 52 zeros, and with exponent -53 it normalises to
  // "5" with exponent -1.
  return normalized(value < 0, scaled.str(), shift);
}

std::string Decimal::to_string() const {
  std::string out = negative_ ? "-" : "";
  // Example: "15" with exponent 1 prints "150".
  if (exponent_ >= 0) return out + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
  const auto fraction = static_cast<std::size_t>(-static_cast<std::int64_t>(exponent_));
  if (fraction < digits_.size())
    return out + digits_.substr(0, digits_.size() - fraction) + "." + digits_.substr(digits_.size() - fraction);
  // Example: "1" with exponent -8 prints "0.", then 7 zeros, then "1".
  return out + "0." + std::string(fraction - digits_.size(), '0') + digits_;
}

namespace {

// |value| * 10^places as an integer, rounded as asked; nullopt-free: callers check the range.
cpp_int scaled_magnitude(const std::string& digits, std::int64_t exponent, Decimal::Rounding rounding) {
  if (exponent >= 0) {
    // More than 40 digits cannot fit any caller's range; stop before building a huge power.
    if (static_cast<std::int64_t>(digits.size()) + exponent > 40) return cpp_int(1) << 200;
    return cpp_int(digits) * boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(exponent));
  }
  const auto cut = static_cast<std::uint64_t>(-exponent);
  // Normalised digits end in a non-zero digit, so anything cut off is a non-zero fraction.
  cpp_int whole = cut >= digits.size() ? cpp_int(0) : cpp_int(digits.substr(0, digits.size() - cut));
  // Example: 1.5 at 0 places cuts "15" to 1, and away_from_zero turns that into 2. 1e-9 at 8
  // places cuts every digit, giving 0 or 1.
  if (rounding == Decimal::Rounding::away_from_zero) whole += 1;
  return whole;
}

}  // namespace

std::int64_t Decimal::scaled(int places, Rounding rounding) const {
  if (is_zero()) return 0;
  cpp_int magnitude = scaled_magnitude(digits_, static_cast<std::int64_t>(exponent_) + places, rounding);
  // The sign is applied before the range check, so INT64_MIN, whose magnitude exceeds INT64_MAX,
  // is still accepted.
  if (negative_) magnitude = -magnitude;
  if (magnitude > std::numeric_limits<std::int64_t>::max() || magnitude < std::numeric_limits<std::int64_t>::min())
    throw error::ValueError("Value out of range: " + to_string());
  return magnitude.convert_to<std::int64_t>();
}

std::uint64_t Decimal::scaled_unsigned(int places, Rounding rounding) const {
  if (is_zero()) return 0;
  // Every negative non-zero value fails here, whatever the rounding.
  if (negative_) throw error::ValueError("Value out of range: " + to_string());
  const cpp_int magnitude = scaled_magnitude(digits_, static_cast<std::int64_t>(exponent_) + places, rounding);
  if (magnitude > std::numeric_limits<std::uint64_t>::max()) throw error::ValueError("Value out of range: " + to_string());
  return magnitude.convert_to<std::uint64_t>();
}

std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
  const int sign = is_zero() ? 0 : (negative_ ? -1 : 1);
  const int other_sign = other.is_zero() ? 0 : (other.negative_ ? -1 : 1);
  if (sign != other_sign) return sign <=> other_sign;
  if (sign == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes by the position of the leading digit, then digit by digit.
  std::strong_ordering magnitude = std::strong_ordering::equal;
  // top is the power of ten just above the leading digit. 1.5 ("15", -1) has top 1 and 12 ("12",
  // 0) has top 2, so 1.5 is the smaller.
  const std::int64_t top = static_cast<std::int64_t>(digits_.size()) + exponent_;
  const std::int64_t other_top = static_cast<std::int64_t>(other.digits_.size()) + other.exponent_;
  if (top != other_top) {
    magnitude = top <=> other_top;
  } else {
    const std::size_t length = std::max(digits_.size(), other.digits_.size());
    std::string a = digits_, b = other.digits_;
    a.resize(length, '0');
    // With equal tops, zero padding aligns the digits so a string compare orders the magnitudes;
    // for example, 1.5 against 1 compares "15" with "10".
    b.resize(length, '0');
    const int c = a.compare(b);
    magnitude = c <=> 0;
  }
  // For negatives the larger magnitude is the smaller number, so the ordering is reversed.
  return sign > 0 ? magnitude : 0 <=> magnitude;
}

}  // namespace vorn::schema
