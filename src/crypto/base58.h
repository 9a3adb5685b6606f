#pragma once
// Base58 text as the wallet uses it: rejects empty text and adds the four-byte
// double-SHA-256 checksum of addresses and extended keys. Failures are error::Base58Error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::crypto {

class Base58 {
 public:
  static std::string encode(std::span<const std::uint8_t> bytes);
  // Quadratic in the length: callers bound what they decode.
  static std::vector<std::uint8_t> decode(std::string_view text);
  // The payload followed by the first 4 bytes of its double SHA-256.
  static std::string encode_check(std::span<const std::uint8_t> payload);
  // The payload without its checksum; fails when the checksum does not match.
  static std::vector<std::uint8_t> decode_check(std::string_view text);
};

}  // namespace vorn::crypto
