#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), as Python's base64.b64encode writes it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::utils {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: padded to a multiple of 4, no whitespace, no other alphabet. Throws
// error::ValueError "Invalid base64 text." otherwise.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace vorn::utils
