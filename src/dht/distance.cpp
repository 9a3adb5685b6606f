/*
 * Implements Uint512 as eight 64-bit limbs, least significant first, with byte and hex
 * conversions, carry and borrow arithmetic, a right shift and comparison, all wrapping modulo
 * 2^512. Distance builds on it: the fixed key is read once as a big-endian number, and the
 * distance to any other key of HASH_LENGTH bytes is the XOR of the two, compared as unsigned
 * integers.
 */
#include "dht/distance.h"

#include <bit>

#include "dht/constants.h"
#include "error/errors.h"

namespace vorn::dht {

// Walks the bytes from last to first, so the nth byte from the end lands at bit 8n: "\x01\x02"
// gives 0x0102. An empty string gives zero.
Uint512 Uint512::from_bytes(std::string_view big_endian) {
  if (big_endian.size() > 64) throw error::ValueError("integer wider than 512 bits");
  Uint512 result;
  std::size_t shift = 0;
  for (auto it = big_endian.rbegin(); it != big_endian.rend(); ++it, shift += 8)
    result.limbs_[shift / 64] |= static_cast<std::uint64_t>(static_cast<unsigned char>(*it)) << (shift % 64);
  return result;
}

// A bit of 512 or more yields zero rather than shifting out of range.
Uint512 Uint512::pow2(std::size_t bit) {
  Uint512 result;
  if (bit < 512) result.limbs_[bit / 64] = std::uint64_t{1} << (bit % 64);
  return result;
}

// Byte i counted from the right comes from limb i/8, bits 8*(i%8) up; bytes beyond 64 stay zero,
// and a size under the value's width drops the high bytes.
std::string Uint512::to_bytes(std::size_t size) const {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size && i < 64; ++i)
    out[size - 1 - i] = static_cast<char>((limbs_[i / 8] >> (8 * (i % 8))) & 0xff);
  return out;
}

// Example: only limb 1 set to 1 gives 64 + 1 = 65.
std::size_t Uint512::bit_length() const noexcept {
  for (std::size_t i = limbs_.size(); i-- > 0;)
    if (limbs_[i] != 0) return i * 64 + static_cast<std::size_t>(std::bit_width(limbs_[i]));
  return 0;
}

// Prints all 128 digits, then strips leading zeros: 255 gives "ff", zero gives "0".
std::string Uint512::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = limbs_.size(); i-- > 0;)
    for (int nibble = 15; nibble >= 0; --nibble) text.push_back(kDigits[(limbs_[i] >> (4 * nibble)) & 0xf]);
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Uint512 Uint512::operator+(const Uint512& other) const noexcept {
  Uint512 result;
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    const std::uint64_t sum = limbs_[i] + other.limbs_[i];
    const std::uint64_t with_carry = sum + carry;
    // A carry comes from either addition wrapping; both cannot wrap at once, so it is at most 1.
    carry = (sum < limbs_[i] || with_carry < sum) ? 1 : 0;
    result.limbs_[i] = with_carry;
  }
  return result;
}

Uint512 Uint512::operator-(const Uint512& other) const noexcept {
  Uint512 result;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    const std::uint64_t diff = limbs_[i] - other.limbs_[i];
    const std::uint64_t with_borrow = diff - borrow;
    // Borrow when the limb subtraction wrapped or subtracting the incoming borrow did: 0 - 1
    // borrows.
    borrow = (limbs_[i] < other.limbs_[i] || diff < borrow) ? 1 : 0;
    result.limbs_[i] = with_borrow;
  }
  return result;
}

Uint512 Uint512::operator^(const Uint512& other) const noexcept {
  Uint512 result;
  for (std::size_t i = 0; i < limbs_.size(); ++i) result.limbs_[i] = limbs_[i] ^ other.limbs_[i];
  return result;
}

Uint512 Uint512::operator&(const Uint512& other) const noexcept {
  Uint512 result;
  for (std::size_t i = 0; i < limbs_.size(); ++i) result.limbs_[i] = limbs_[i] & other.limbs_[i];
  return result;
}

Uint512 Uint512::operator>>(std::size_t bits) const noexcept {
  Uint512 result;
  const std::size_t words = bits / 64;
  const std::size_t rest = bits % 64;
  // Example: a shift of 70 gives words 1 and rest 6, so result limb i takes limb i+1 shifted right
  // 6 with the low 6 bits of limb i+2 above them. Shifts of 512 or more leave zero.
  for (std::size_t i = 0; i + words < limbs_.size(); ++i) {
    std::uint64_t value = limbs_[i + words] >> rest;
    // rest 0 is skipped because shifting a 64-bit value left by 64 is undefined.
    if (rest != 0 && i + words + 1 < limbs_.size()) value |= limbs_[i + words + 1] << (64 - rest);
    result.limbs_[i] = value;
  }
  return result;
}

// Compares from the most significant limb down; the first differing limb decides.
std::strong_ordering Uint512::operator<=>(const Uint512& other) const noexcept {
  for (std::size_t i = limbs_.size(); i-- > 0;)
    if (limbs_[i] != other.limbs_[i]) return limbs_[i] <=> other.limbs_[i];
  return std::strong_ordering::equal;
}

Distance::Distance(std::string_view key) {
  if (key.size() != HASH_LENGTH) throw error::ValueError("invalid key length: " + std::to_string(key.size()));
  key_ = Uint512::from_bytes(key);
}

Uint512 Distance::operator()(std::string_view other) const {
  if (other.size() != HASH_LENGTH)
    throw error::ValueError("invalid length of key to compare: " + std::to_string(other.size()));
  return key_ ^ Uint512::from_bytes(other);
}

// Equal distances, which XOR gives only for equal keys, return false.
bool Distance::is_closer(std::string_view a, std::string_view b) const { return (*this)(a) < (*this)(b); }

}  // namespace vorn::dht
