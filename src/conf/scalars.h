#pragma once
// Text <-> number helpers shared by the setting kinds and the YAML reader and writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::conf {

std::string_view trim(std::string_view text);

// Whole text (blanks around it allowed): optional sign, decimal digits. nullopt when the text
// is no integer or does not fit.
std::optional<std::int64_t> parse_int64(std::string_view text);

// Whole text (blanks around it allowed): a finite decimal number ("30", "30.5", "-.5", "1e3").
std::optional<double> parse_double(std::string_view text);

// Shortest text that reads back as the same double, always with a decimal point or an
// exponent so that it reads back as a float ("30.0", "1.0e+20", ".inf", ".nan").
std::string format_double(double value);

}  // namespace vorn::conf
