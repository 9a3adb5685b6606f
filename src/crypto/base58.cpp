/*
 * Wraps the plain base58 codec with a check for empty input and with the four-byte double-SHA-256
 * checksum. encode_check appends the checksum before encoding, and decode_check decodes, compares
 * and strips it.
 */
#include "crypto/base58.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/secure.h"
#include "error/errors.h"
#include "utils/base58.h"

namespace vorn::crypto {

std::string Base58::encode(std::span<const std::uint8_t> bytes) { return utils::base58_encode(bytes); }

std::vector<std::uint8_t> Base58::decode(std::string_view text) {
  if (text.empty()) throw error::Base58Error("string cannot be empty");
  return utils::base58_decode(text);
}

std::string Base58::encode_check(std::span<const std::uint8_t> payload) {
  SecureBytes buffer(payload.begin(), payload.end());
  const auto checksum = double_sha256(payload);
  buffer.insert(buffer.end(), checksum.begin(), checksum.begin() + 4);
  return encode(buffer);
}

std::vector<std::uint8_t> Base58::decode_check(std::string_view text) {
  auto bytes = decode(text);
  // Text shorter than a checksum cannot match one.
  const std::size_t split = bytes.size() >= 4 ? bytes.size() - 4 : 0;
  const auto checksum = double_sha256(std::span(bytes).first(split));
  if (bytes.size() < 4 || !std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end(), checksum.begin())) {
    // The decoded bytes are wiped before the throw, since the payload can be key material.
    secure_wipe(bytes.data(), bytes.size());
    throw error::Base58Error("invalid base 58 checksum for " + std::string(text));
  }
  // Dropping the last four bytes leaves only the payload.
  bytes.resize(split);
  return bytes;
}

}  // namespace vorn::crypto
