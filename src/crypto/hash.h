#pragma once
// The hash functions the wallet shares: all take bytes and return raw digests.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secure.h"
#include "utils/hash.h"

namespace vorn::crypto {

using utils::Ripemd160Digest;
using utils::Sha256Digest;
using utils::Sha512Digest;
using Hash160 = utils::Ripemd160Digest;

using utils::ripemd160;
using utils::sha256;
using utils::sha512;

Sha256Digest double_sha256(std::span<const std::uint8_t> data);
Sha256Digest double_sha256(std::string_view data);

// RIPEMD-160 of SHA-256: the hash behind addresses and key identifiers.
Hash160 hash160(std::span<const std::uint8_t> data);
Hash160 hash160(std::string_view data);

Sha512Digest hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha512Digest hmac_sha512(std::string_view key, std::span<const std::uint8_t> message);
Sha512Digest hmac_sha512(std::string_view key, std::string_view message);

// PBKDF2 with HMAC-SHA512; throws error::ValueError for a zero iteration count or an
// output longer than 1024 bytes.
SecureBytes pbkdf2_hmac_sha512(std::string_view password, std::string_view salt, unsigned iterations,
                               std::size_t length);

}  // namespace vorn::crypto
