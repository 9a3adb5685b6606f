#pragma once
// The compact JSON text that other nodes hash and compare byte for byte: Python's
// json.dumps defaults (", " and ": " separators, every non-ASCII character as a \u escape,
// surrogate pairs beyond the BMP), with keys optionally sorted by code point.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorn::utils {

// Keys keep their order unless sort_keys; NaN and infinities are written as Python writes them.
std::string compact_json(const nlohmann::ordered_json& value, bool sort_keys);
std::string compact_json(const nlohmann::json& value);  // keys already sorted

// A double as Python's repr() writes it: shortest round trip, "1.0", "1e-05", "1e+16".
std::string python_float_repr(double value);

}  // namespace vorn::utils
