/*
 * Derives claim hashes and outpoints from a transaction hash and an output index, and converts
 * claim hashes to and from their hex claim ids. The index is packed in two different byte orders.
 * claim_hash packs nout big-endian before hashing it, while outpoint stores it little-endian, so
 * nout 1 becomes 00 00 00 01 in one and 01 00 00 00 in the other.
 */
#include "schema/claim_id.h"

#include <algorithm>

#include "crypto/hash.h"
#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::schema {

ClaimHash claim_hash(std::span<const std::uint8_t, 32> tx_hash, std::uint32_t nout) {
  std::array<std::uint8_t, 36> data{};
  std::copy(tx_hash.begin(), tx_hash.end(), data.begin());
  // Byte 32 gets the most significant byte of nout (shift 24) and byte 35 the least significant.
  for (int i = 0; i < 4; ++i) data[32 + i] = static_cast<std::uint8_t>(nout >> (8 * (3 - i)));
  return crypto::hash160(data);
}

std::string claim_id(std::span<const std::uint8_t> claim_hash) { return error::claim_id(claim_hash); }

ClaimHash claim_hash_from_id(std::string_view claim_id) {
  if (claim_id.size() != 40) throw error::ValueError("Invalid claim id: " + std::string(claim_id.substr(0, 64)));
  std::vector<std::uint8_t> bytes;
  try {
    bytes = utils::hex_decode(claim_id);
  } catch (const error::ValueError&) {
    throw error::ValueError("Invalid claim id: " + std::string(claim_id));
  }
  ClaimHash hash{};
  // Reversing turns the claim id's display order back into the internal order that ClaimHash
  // holds.
  std::reverse_copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

std::string permanent_url(std::string_view name, std::string_view claim_id) {
  return "vorn://" + std::string(name) + "#" + std::string(claim_id);
}

Outpoint outpoint(std::span<const std::uint8_t, 32> tx_hash, std::uint32_t nout) {
  Outpoint out{};
  std::copy(tx_hash.begin(), tx_hash.end(), out.begin());
  for (int i = 0; i < 4; ++i) out[32 + i] = static_cast<std::uint8_t>(nout >> (8 * i));
  return out;
}

}  // namespace vorn::schema
