#pragma once
// Claim hashes and claim ids: the claim hash is derived from the output that created the
// claim and held in internal byte order; the claim id is its hex with the bytes reversed.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::schema {

using ClaimHash = std::array<std::uint8_t, 20>;
// A transaction output as the first input of a transaction names it: the 32-byte transaction
// hash (internal order) and the output index as 4 bytes little-endian.
using Outpoint = std::array<std::uint8_t, 36>;

// Signed claims are first signed while the transaction's inputs are still being chosen; this
// stands in for the first input until the caller signs again with the real one.
inline constexpr std::string_view PLACEHOLDER_FIRST_INPUT_ID = "placeholder txid:nout";

// RIPEMD-160(SHA-256(tx_hash || nout as 4 bytes big-endian)).
ClaimHash claim_hash(std::span<const std::uint8_t, 32> tx_hash, std::uint32_t nout);
// 40 lowercase hex digits of the hash reversed (any length of hash is printed the same way).
std::string claim_id(std::span<const std::uint8_t> claim_hash);
// The inverse of claim_id; throws error::ValueError unless the text is 40 hex digits.
ClaimHash claim_hash_from_id(std::string_view claim_id);
// "vorn://" name "#" claim id.
std::string permanent_url(std::string_view name, std::string_view claim_id);
Outpoint outpoint(std::span<const std::uint8_t, 32> tx_hash, std::uint32_t nout);

}  // namespace vorn::schema
