/*
 * Converts between decimal VRC text and integer dewies, and checks arithmetic on dewies for
 * overflow. Parsing is strict and works digit by digit, always producing eight fractional places.
 * Formatting splits the magnitude by COIN, pads the remainder to eight digits and trims trailing
 * zeros.
 */
#include "wallet/amount.h"

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "wallet/constants.h"

namespace vorn::wallet {

namespace {

[[noreturn]] void invalid_decimal(std::string_view text) {
  throw error::ValueError(
      "\nDecimal inputs require a value in the ones place and in the tenths place\n"
      "separated by a period. The value provided, '" +
      std::string(text) +
      "', is not of the correct\n"
      "format.\n"
      "\n"
      "The following are examples of valid decimal inputs:\n"
      "\n"
      "1.0\n"
      "0.001\n"
      "2.34500\n"
      "4534.4\n"
      "2323434.0000\n"
      "\n"
      "The following are NOT valid:\n"
      "\n"
      "83\n"
      ".456\n"
      "123.\n");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t vrc_to_dewies(std::string_view text) {
  const auto period = text.find('.');
  if (period == std::string_view::npos) invalid_decimal(text);
  const auto whole = text.substr(0, period);
  const auto fraction = text.substr(period + 1);
  // "83" already failed for lacking a period; here ".456" fails on an empty whole part and "123."
  // on an empty fraction, as do more than 10 whole or 8 fractional digits.
  if (whole.empty() || whole.size() > 10 || fraction.empty() || fraction.size() > 8) invalid_decimal(text);
  std::int64_t value = 0;
  for (char c : whole) {
    if (!is_digit(c)) invalid_decimal(text);
    value = value * 10 + (c - '0');
  }
  // At most 10 + 8 digits: below 10^18, so no step can overflow.
  for (std::size_t i = 0; i < 8; ++i) {
    int digit = 0;
    if (i < fraction.size()) {
      if (!is_digit(fraction[i])) invalid_decimal(text);
      digit = fraction[i] - '0';
    }
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t vrc_value_to_dewies(const nlohmann::json& value) {
  // JSON numbers are refused as well, so amounts must arrive as strings; the message quotes the
  // value's dump.
  if (!value.is_string()) invalid_decimal(value.dump());
  return vrc_to_dewies(std::string_view(value.get_ref<const std::string&>()));
}

std::string dewies_to_vrc(std::int64_t dewies) {
  // The magnitude as unsigned, so the most negative value has one too.
  const std::uint64_t magnitude = dewies < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(dewies)
                                             : static_cast<std::uint64_t>(dewies);
  const std::uint64_t coin = static_cast<std::uint64_t>(COIN);
  std::string fraction = std::to_string(magnitude % coin);
  // Trace for -100000: the remainder "100000" pads to "00100000", trims to "001", and the whole
  // part 0 gives "-0.001".
  fraction.insert(0, 8 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A zero fraction prints as "0", so whole amounts read like "2.0".
  if (fraction.empty()) fraction = "0";
  return (dewies < 0 ? "-" : "") + std::to_string(magnitude / coin) + "." + fraction;
}

nlohmann::json dict_values_to_vrc(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = dict_values_to_vrc(item);
    return out;
  }
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto amount = value.get<std::uint64_t>();
      // Unsigned values above INT64_MAX throw rather than wrapping negative.
      if (amount > static_cast<std::uint64_t>(INT64_MAX)) throw error::ValueError("Amount overflow.");
      return dewies_to_vrc(static_cast<std::int64_t>(amount));
    }
    return dewies_to_vrc(value.get<std::int64_t>());
  }
  // Arrays, strings, booleans, floats and null come back unchanged; arrays are not searched for
  // nested objects.
  return value;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) throw error::ValueError("Amount overflow.");
  return out;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) throw error::ValueError("Amount overflow.");
  return out;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw error::ValueError("Amount overflow.");
  return out;
}

}  // namespace vorn::wallet
