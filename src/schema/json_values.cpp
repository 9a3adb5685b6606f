/*
 * Turns JSON values from API calls into text, integers and Decimals. Each failure is raised as
 * error::ValueError naming the field and showing the offending value. parse_json reads JSON text,
 * keeps object key order and refuses nesting beyond kMaxJsonDepth.
 */
#include "schema/json_values.h"

#include <charconv>
#include <limits>

#include "error/errors.h"

namespace vorn::schema::detail {

namespace {

[[noreturn]] void invalid(const nlohmann::json& value, std::string_view field) {
  throw error::ValueError("Invalid value for " + std::string(field) + ": " + show(value));
}

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text) {
  // The callback sees each value as it starts, so a deep document is refused at its first
  // level too many, not after it was built.
  const nlohmann::ordered_json::parser_callback_t bound = [](int depth, nlohmann::ordered_json::parse_event_t,
                                                             nlohmann::ordered_json&) {
    if (depth > kMaxJsonDepth) throw error::ValueError("JSON nested too deeply");
    return true;
  };
  // The callback returns true for every value, so only the depth check can stop parsing.
  return nlohmann::ordered_json::parse(text.begin(), text.end(), bound);
}

std::string text_value(const nlohmann::json& value, std::string_view field) {
  if (!value.is_string()) invalid(value, field);
  return value.get<std::string>();
}

std::int64_t integer_value(const nlohmann::json& value, std::string_view field) {
  if (value.is_number_unsigned()) {
    // Unsigned numbers above INT64_MAX do not fit and are refused rather than wrapped.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      invalid(value, field);
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    // The string must be entirely a base-10 integer. from_chars takes no leading "+" or spaces, so
    // "12" passes while "+12" and "12 " fail, and floats and booleans reach the error.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  invalid(value, field);
}

std::uint64_t unsigned_value(const nlohmann::json& value, std::string_view field) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Strings and signed numbers go through integer_value, so a string is limited to the int64 range
  // and "-1" fails below.
  const std::int64_t signed_value = integer_value(value, field);
  if (signed_value < 0) invalid(value, field);
  return static_cast<std::uint64_t>(signed_value);
}

Decimal decimal_value(const nlohmann::json& value, std::string_view field) {
  try {
    if (value.is_string()) return Decimal::parse(value.get_ref<const std::string&>());
    if (value.is_number_unsigned()) return Decimal::from_unsigned(value.get<std::uint64_t>());
    if (value.is_number_integer()) return Decimal(value.get<std::int64_t>());
    // The shortest text that reads back as the same double: what the caller wrote.
    if (value.is_number_float()) return Decimal::parse(value.dump());
  } catch (const error::ValueError&) {
  }
  // A parse failure caught above and any other JSON type, such as a boolean or null, end here with
  // the field named.
  invalid(value, field);
}

std::string show(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Non-strings are dumped compactly, and invalid UTF-8 is replaced rather than making dump throw
  // while the error is being built.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorn::schema::detail
