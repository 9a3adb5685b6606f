#pragma once
// The wallet's two text ciphers and the packed form of a whole wallet document.
//
// Field cipher (account "seed" and "private_key" values): AES-256-CBC with PKCS #7 padding,
// key = double SHA-256 of the password, stored as base64(vector ‖ ciphertext).
//
// Packed wallet (export and synchronisation): the document's compact JSON, zlib-compressed,
// then AES-256-CBC under a scrypt key whose salt is the vector, stored as
// base64("s:N:r:p:" ‖ vector ‖ ciphertext).
//
// A wrong password surfaces as error::InvalidPasswordError; text that is not the cipher's
// form (bad base64, a short or misaligned ciphertext, a bad header, out-of-bounds scrypt
// parameters) as error::ValueError.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secure.h"

namespace vorn::wallet {

using InitVector = std::array<std::uint8_t, 16>;

struct DecryptedField {
  std::string text;
  InitVector init_vector;  // the one the text was encrypted with, for encrypting it again
};

// A fresh random vector unless one is given.
std::string aes_encrypt(std::string_view password, std::string_view text,
                        const std::optional<InitVector>& init_vector = std::nullopt);
// InvalidPasswordError for bad padding or a plaintext that is not UTF-8.
DecryptedField aes_decrypt(std::string_view password, std::string_view value);

struct ScryptParameters {
  std::uint64_t n = 8192;
  std::uint32_t r = 16;
  std::uint32_t p = 1;
};

// What a packed wallet may ask of us: N a power of two from 2 to 2^20, r from 1 to 32, p
// from 1 to 16, and 128·N·r at most 256 MiB of memory.
bool scrypt_parameters_allowed(const ScryptParameters& parameters);

// Base64 text of the packed form.
std::string better_aes_encrypt(std::string_view password, std::span<const std::uint8_t> data,
                               const ScryptParameters& parameters = {});
// InvalidPasswordError for bad padding.
crypto::SecureBytes better_aes_decrypt(std::string_view password, std::string_view value);

// The largest document unpacking inflates.
inline constexpr std::size_t kMaxUnpackedWalletSize = 64 << 20;

// The document as compact JSON: ", " and ": ", keys in document order, non-ASCII escaped.
std::string wallet_json(const nlohmann::ordered_json& document);
// Packs a document (the caller checks that its accounts are unlocked).
std::string pack_wallet(std::string_view password, const nlohmann::ordered_json& document);
// Decrypts, inflates (at most kMaxUnpackedWalletSize bytes) and parses a packed document.
// InvalidPasswordError for bad padding and for the zlib errors a wrong key gives; other zlib
// errors and text that is not a JSON object are error::ValueError.
nlohmann::ordered_json unpack_wallet(std::string_view password, std::string_view data);

}  // namespace vorn::wallet
