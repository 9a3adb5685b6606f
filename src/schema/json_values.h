#pragma once
// Reading API values (named arguments of claim edits) and JSON texts from the chain.
// Internal to schema.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "schema/decimal.h"

namespace vorn::schema::detail {

// Deeper nesting than any claim needs is refused before it costs anything.
inline constexpr int kMaxJsonDepth = 32;

// Parses JSON text with object keys in their written order; throws nlohmann's parse_error
// (or error::ValueError for nesting deeper than kMaxJsonDepth).
nlohmann::ordered_json parse_json(std::string_view text);

// The text of a string value; error::ValueError naming the field for anything else.
std::string text_value(const nlohmann::json& value, std::string_view field);
// An integer, or decimal text of one; error::ValueError otherwise or out of range.
std::int64_t integer_value(const nlohmann::json& value, std::string_view field);
std::uint64_t unsigned_value(const nlohmann::json& value, std::string_view field);
// A decimal text, an integer, or a JSON float taken by its shortest text ("1.001").
Decimal decimal_value(const nlohmann::json& value, std::string_view field);
// A value as messages show it: strings bare, anything else as JSON.
std::string show(const nlohmann::json& value);

}  // namespace vorn::schema::detail
