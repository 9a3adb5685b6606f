/*
 * Converts between bytes and Base58 text by schoolbook base conversion. Encoding multiplies a
 * little-endian vector of base-58 digits by 256 and adds each byte. Decoding multiplies a
 * little-endian byte vector by 58 and adds each digit. Leading zero bytes and leading '1'
 * characters map to each other one for one, outside the arithmetic. Both directions wipe their
 * scratch vector before returning or throwing.
 */
#include "utils/base58.h"

#include <array>
#include <cstdio>

#include <openssl/crypto.h>

#include "error/errors.h"

namespace vorn::utils {

namespace {
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Reverse lookup from a byte to its position in the alphabet, or -1 for a byte outside it; built
// at compile time, so decoding needs one table read per character.
constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> index{};
  for (auto& value : index) value = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return index;
}
constexpr auto kIndex = make_index();

// The offending character for an error message: a whole UTF-8 sequence when the text
// holds one there, otherwise the byte escaped, so the message stays valid UTF-8.
std::string describe_character(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  if (lead < 0x80) length = 1;
  else if (lead >= 0xc2 && lead < 0xe0) length = 2;
  else if (lead >= 0xe0 && lead < 0xf0) length = 3;
  else if (lead >= 0xf0 && lead < 0xf5) length = 4;
  // A sequence cut off by the end of the text, or followed by a byte that is not a continuation
  // byte, is escaped instead; for example, a lone 0xff becomes the four characters \xff.
  if (length > text.size() - at) length = 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) {
      length = 0;
      break;
    }
  }
  if (length) return std::string(text.substr(at, length));
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
  return escaped;
}
}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Example: the single byte 0xff gives carry 255, which pushes 23 and then 4; reversed, these
    // are "5Q", since 4*58+23 = 255.
    unsigned carry = bytes[i];
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(kAlphabet[*it]);
  OPENSSL_cleanse(digits.data(), digits.size());  // the input may be key material
  return text;
}

std::string base58_encode(std::string_view bytes) {
  return base58_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  // Each base-58 digit adds less than 0.733 bytes, so this reservation usually avoids regrowth.
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int value = kIndex[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      throw error::Base58Error("invalid base 58 character \"" + describe_character(text, i) + "\"");
    }
    unsigned carry = static_cast<unsigned>(value);
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // "12" decodes to {0x00, 0x01}: one zero for the leading '1', then the digit value 1.
  std::vector<std::uint8_t> result(ones, 0);
  result.insert(result.end(), bytes.rbegin(), bytes.rend());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

}  // namespace vorn::utils
