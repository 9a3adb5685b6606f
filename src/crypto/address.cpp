/*
 * Builds base58check addresses from a one-byte network prefix and a 20-byte hash, and reads them
 * back. The hash of a public key or script is placed after the prefix byte and encoded with a
 * checksum. The checks compare the decoded prefix with the network's, while address_to_hash160
 * only takes out the hash bytes.
 */
#include "crypto/address.h"

#include <algorithm>
#include <array>

#include "crypto/base58.h"
#include "error/errors.h"

namespace vorn::crypto {

namespace {
// 25 bytes take at most 34 characters; leave room for leading zero bytes written as '1'.
constexpr std::size_t kMaxAddressText = 40;

std::string prefixed_hash_address(std::uint8_t prefix, std::span<const std::uint8_t> hash) {
  if (hash.size() != 20) throw error::ValueError("hash160 must be 20 bytes");
  // Only the first element is given, so bytes 1 to 20 start as zero until the hash is copied over
  // them.
  std::array<std::uint8_t, 21> payload{prefix};
  std::copy(hash.begin(), hash.end(), payload.begin() + 1);
  return Base58::encode_check(payload);
}

bool has_prefix(std::uint8_t prefix, std::string_view address) {
  // The length cap comes before decoding, because decoding time grows with the square of the text
  // length.
  if (address.size() > kMaxAddressText) return false;
  try {
    const auto payload = Base58::decode_check(address);
    return payload.size() == 21 && payload[0] == prefix;
  } catch (const error::Base58Error&) {
    // Any failure to decode, or a checksum mismatch, counts as "not an address" rather than an
    // error.
    return false;
  }
}
}  // namespace

std::string public_key_to_address(const Network& network, std::span<const std::uint8_t> pubkey) {
  if (pubkey.size() != 33) throw error::ValueError("pubkey must be 33 bytes");
  return hash160_to_address(network, hash160(pubkey));
}

std::string hash160_to_address(const Network& network, std::span<const std::uint8_t> hash) {
  return prefixed_hash_address(network.pubkey_address_prefix, hash);
}

std::string hash160_to_script_address(const Network& network, std::span<const std::uint8_t> hash) {
  return prefixed_hash_address(network.script_address_prefix, hash);
}

Hash160 address_to_hash160(std::string_view address) {
  if (address.size() > kMaxAddressText) throw error::ValueError("invalid address");
  const auto bytes = Base58::decode(address);
  // At least 21 bytes are needed; more are allowed. A 25-byte decode keeps bytes 1 to 20 and drops
  // the prefix byte and the four checksum bytes.
  if (bytes.size() < 21) throw error::ValueError("invalid address");
  Hash160 hash;
  std::copy(bytes.begin() + 1, bytes.begin() + 21, hash.begin());
  return hash;
}

bool is_pubkey_address(const Network& network, std::string_view address) {
  return has_prefix(network.pubkey_address_prefix, address);
}

bool is_script_address(const Network& network, std::string_view address) {
  return has_prefix(network.script_address_prefix, address);
}

}  // namespace vorn::crypto
