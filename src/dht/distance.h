#pragma once
// The XOR metric on 384-bit ids, and the unsigned integers wide enough for its ranges
// (bucket ranges end at 2^384, one bit past an id).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::dht {

// An unsigned 512-bit integer with the few operations the routing table needs. Arithmetic wraps
// modulo 2^512, which ranges of 385 bits never reach.
class Uint512 {
 public:
  constexpr Uint512() = default;
  constexpr Uint512(std::uint64_t value) : limbs_{value} {}  // NOLINT: implicit on purpose

  // Big-endian bytes, at most 64 of them.
  static Uint512 from_bytes(std::string_view big_endian);
  static Uint512 pow2(std::size_t bit);
  // The low `size` bytes, big-endian.
  std::string to_bytes(std::size_t size) const;
  // Number of bits needed to write the value (0 for zero).
  std::size_t bit_length() const noexcept;
  std::string to_hex() const;

  Uint512 operator+(const Uint512& other) const noexcept;
  Uint512 operator-(const Uint512& other) const noexcept;
  Uint512 operator^(const Uint512& other) const noexcept;
  Uint512 operator>>(std::size_t bits) const noexcept;
  Uint512 operator&(const Uint512& other) const noexcept;
  std::strong_ordering operator<=>(const Uint512& other) const noexcept;
  bool operator==(const Uint512& other) const noexcept = default;

 private:
  std::array<std::uint64_t, 8> limbs_{};  // least significant first
};

// Distance to one fixed key: XOR of the two keys read as big-endian numbers.
class Distance {
 public:
  // error::ValueError("invalid key length: " N) unless the key has HASH_LENGTH bytes.
  explicit Distance(std::string_view key);
  // error::ValueError("invalid length of key to compare: " N) for a key of another length.
  Uint512 operator()(std::string_view other) const;
  // True when a is strictly closer to the key than b.
  bool is_closer(std::string_view a, std::string_view b) const;

 private:
  Uint512 key_;
};

}  // namespace vorn::dht
