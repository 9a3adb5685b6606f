#pragma once
// 256-bit unsigned integers for block targets and proof of work, with the compact
// ("bits") encoding headers carry. Only the operations retargeting needs.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::wallet {

class ArithUint256 {
 public:
  constexpr ArithUint256() = default;
  constexpr ArithUint256(std::uint64_t value) : limbs_{value, 0, 0, 0} {}  // NOLINT: implicit on purpose

  // 2^bits - 1 (bits up to 256).
  static ArithUint256 low_bits(unsigned bits);
  // The integer whose little-endian bytes these are.
  static ArithUint256 from_le_bytes(std::span<const std::uint8_t, 32> bytes);
  // Decodes "bits": size in the top byte, 23-bit mantissa; the sign bit is ignored and
  // bits shifted past 2^256 are dropped.
  static ArithUint256 from_compact(std::uint32_t compact);
  std::uint32_t to_compact() const;

  // Number of significant bits (0 for zero).
  unsigned bits() const;
  // Modulo 2^256.
  ArithUint256 operator*(std::uint64_t factor) const;
  // Rounds down; throws error::ValueError for a zero divisor.
  ArithUint256 operator/(std::uint64_t divisor) const;
  ArithUint256 operator<<(unsigned shift) const;
  ArithUint256 operator>>(unsigned shift) const;
  std::uint64_t low64() const { return limbs_[0]; }

  // Decimal digits, as error messages show targets.
  std::string to_string() const;

  friend bool operator==(const ArithUint256&, const ArithUint256&) = default;
  friend std::strong_ordering operator<=>(const ArithUint256& a, const ArithUint256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    return std::strong_ordering::equal;
  }

 private:
  std::array<std::uint64_t, 4> limbs_{};  // least significant first
};

}  // namespace vorn::wallet
