#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::utils {

// Number of equal leading bits of two byte strings of the same length (8 * size
// when equal). Throws error::ValueError("length should be the same") otherwise.
std::size_t get_colliding_prefix_bits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
std::size_t get_colliding_prefix_bits(std::string_view a, std::string_view b);

}  // namespace vorn::utils
