#pragma once
// Amounts: integer dewies inside, exact decimal VRC text at the API boundary, and sums that
// refuse to overflow.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vorn::wallet {

// "1.5" -> 150000000. The text is 1 to 10 digits, a period and 1 to 8 digits, nothing else;
// anything else throws error::ValueError with the message that shows valid forms.
std::int64_t vrc_to_dewies(std::string_view text);
// The same for an API value: a JSON string as above; any other JSON value fails the same way.
std::int64_t vrc_value_to_dewies(const nlohmann::json& value);

// 150000000 -> "1.5", 0 -> "0.0", -100000 -> "-0.001": exact, at most 8 fractional digits.
std::string dewies_to_vrc(std::int64_t dewies);

// A copy of an object (or any value) with every integer turned into VRC text, recursing
// into nested objects; other values (booleans, text, lists) are kept.
nlohmann::json dict_values_to_vrc(const nlohmann::json& value);

// Overflow-checked arithmetic on dewies; throws error::ValueError("Amount overflow.").
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
std::int64_t checked_mul(std::int64_t a, std::int64_t b);

}  // namespace vorn::wallet
