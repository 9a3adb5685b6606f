#pragma once
// Base58 with the Bitcoin alphabet (no 0, O, I, l); each leading zero byte is a '1'.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::utils {

std::string base58_encode(std::span<const std::uint8_t> bytes);
std::string base58_encode(std::string_view bytes);

// Throws error::Base58Error (a ValueError) on a character outside the alphabet. Quadratic in the
// length: callers bound what they decode (addresses and keys are short).
std::vector<std::uint8_t> base58_decode(std::string_view text);

}  // namespace vorn::utils
