#pragma once
// Hexadecimal text of bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::utils {

// Lowercase, two digits a byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Either case. Throws error::ValueError on an odd length or a non-hex digit.
std::vector<std::uint8_t> hex_decode(std::string_view text);

}  // namespace vorn::utils
