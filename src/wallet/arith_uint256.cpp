/*
 * A 256-bit unsigned integer held as four 64-bit limbs, least significant first, as from_le_bytes
 * and bits read them. Multiplication and division take a 64-bit operand and use 128-bit
 * intermediates. Bits shifted or carried past the top are lost, so results wrap modulo 2^256. The
 * compact form packs a byte count and a 23-bit mantissa, and to_string prints the value in decimal
 * by repeated long division.
 */
#include "wallet/arith_uint256.h"

#include <algorithm>
#include <bit>

#include "error/errors.h"

namespace vorn::wallet {

ArithUint256 ArithUint256::low_bits(unsigned bits) {
  ArithUint256 out;
  bits = std::min(bits, 256u);
  for (unsigned i = 0; i < 4; ++i) {
    // For bits = 70, limb 0 gets all 64 bits, limb 1 gets 6 (0x3f) and limbs 2 and 3 stay zero.
    const unsigned in_limb = bits > 64 * i ? std::min(64u, bits - 64 * i) : 0;
    // A full limb is set directly because shifting a 64-bit value by 64 is undefined.
    out.limbs_[i] = in_limb == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_limb) - 1;
  }
  return out;
}

ArithUint256 ArithUint256::from_le_bytes(std::span<const std::uint8_t, 32> bytes) {
  ArithUint256 out;
  for (unsigned i = 0; i < 4; ++i) {
    std::uint64_t limb = 0;
    for (unsigned b = 0; b < 8; ++b) limb |= std::uint64_t{bytes[8 * i + b]} << (8 * b);
    out.limbs_[i] = limb;
  }
  return out;
}

ArithUint256 ArithUint256::from_compact(std::uint32_t compact) {
  const unsigned size = compact >> 24;
  // The top byte is the length in bytes and the low 23 bits the mantissa; bit 0x00800000 is
  // dropped. For example, 0x1d00ffff gives 0xffff shifted left by 8 × 26 = 208 bits.
  const std::uint64_t word = compact & 0x007fffffu;
  // With three bytes or fewer, the mantissa shifts right instead; size 1 keeps only its top byte.
  if (size <= 3) return ArithUint256(word >> (8 * (3 - size)));
  return ArithUint256(word) << (8 * (size - 3));
}

std::uint32_t ArithUint256::to_compact() const {
  unsigned size = (bits() + 7) / 8;
  std::uint64_t mantissa = size <= 3 ? limbs_[0] << (8 * (3 - size)) : (*this >> (8 * (size - 3))).limbs_[0];
  // The top mantissa bit would read as a sign: move it into the size.
  if (mantissa & 0x00800000u) {
    mantissa >>= 8;
    ++size;
  }
  return static_cast<std::uint32_t>(size << 24 | mantissa);
}

unsigned ArithUint256::bits() const {
  for (int i = 3; i >= 0; --i)
    if (limbs_[i]) return 64 * static_cast<unsigned>(i) + static_cast<unsigned>(std::bit_width(limbs_[i]));
  return 0;
}

ArithUint256 ArithUint256::operator*(std::uint64_t factor) const {
  ArithUint256 out;
  unsigned __int128 carry = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned __int128 product = static_cast<unsigned __int128>(limbs_[i]) * factor + carry;
    out.limbs_[i] = static_cast<std::uint64_t>(product);
    carry = product >> 64;
  }
  return out;
}

ArithUint256 ArithUint256::operator/(std::uint64_t divisor) const {
  if (divisor == 0) throw error::ValueError("division by zero");
  ArithUint256 out;
  unsigned __int128 remainder = 0;
  for (int i = 3; i >= 0; --i) {
    // The remainder is below the divisor, itself below 2^64, so remainder << 64 plus a limb fits
    // in 128 bits.
    const unsigned __int128 current = (remainder << 64) | limbs_[i];
    out.limbs_[i] = static_cast<std::uint64_t>(current / divisor);
    remainder = current % divisor;
  }
  return out;
}

ArithUint256 ArithUint256::operator<<(unsigned shift) const {
  ArithUint256 out;
  if (shift >= 256) return out;
  const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
  for (int i = 3; i >= static_cast<int>(limb_shift); --i) {
    std::uint64_t value = limbs_[i - limb_shift] << bit_shift;
    // Skipped when bit_shift is 0, since shifting by 64 is undefined; limbs below limb_shift stay
    // zero.
    if (bit_shift && i - static_cast<int>(limb_shift) - 1 >= 0) value |= limbs_[i - limb_shift - 1] >> (64 - bit_shift);
    out.limbs_[i] = value;
  }
  return out;
}

ArithUint256 ArithUint256::operator>>(unsigned shift) const {
  ArithUint256 out;
  if (shift >= 256) return out;
  const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
  for (unsigned i = 0; i + limb_shift < 4; ++i) {
    std::uint64_t value = limbs_[i + limb_shift] >> bit_shift;
    if (bit_shift && i + limb_shift + 1 < 4) value |= limbs_[i + limb_shift + 1] << (64 - bit_shift);
    out.limbs_[i] = value;
  }
  return out;
}

std::string ArithUint256::to_string() const {
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ull;  // 10^19
  std::string digits;
  ArithUint256 rest = *this;
  do {
    // Long division by 10^19, keeping the remainder as 19 more digits.
    ArithUint256 quotient;
    unsigned __int128 remainder = 0;
    for (int i = 3; i >= 0; --i) {
      const unsigned __int128 current = (remainder << 64) | rest.limbs_[i];
      quotient.limbs_[i] = static_cast<std::uint64_t>(current / kChunk);
      remainder = current % kChunk;
    }
    auto part = static_cast<std::uint64_t>(remainder);
    const bool last = quotient == ArithUint256();
    // Inner chunks always give all 19 digits, keeping leading zeros. Only the most significant
    // chunk stops after its last nonzero digit, and a zero value still yields "0". Digits are
    // pushed least significant first and reversed at the end.
    for (int d = 0; d < 19 && (!last || part != 0 || d == 0); ++d) {
      digits.push_back(static_cast<char>('0' + part % 10));
      part /= 10;
    }
    rest = quotient;
  } while (rest != ArithUint256());
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace vorn::wallet
