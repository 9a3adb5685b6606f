/*
 * Counts the leading bits shared by two byte strings of equal length.
 */
#include "utils/bits.h"

#include <bit>

#include "error/errors.h"

namespace vorn::utils {

std::size_t get_colliding_prefix_bits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) throw error::ValueError("length should be the same");
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto diff = static_cast<std::uint8_t>(a[i] ^ b[i]);
    // Example: 0xF0 against 0xF8 differ by 0x08, whose four leading zero bits give 0*8+4 = 4.
    if (diff != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(diff));
  }
  // Equal strings, empty ones included, share all their bits.
  return a.size() * 8;
}

std::size_t get_colliding_prefix_bits(std::string_view a, std::string_view b) {
  return get_colliding_prefix_bits(
      std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace vorn::utils
