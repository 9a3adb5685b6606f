/*
 * Builds the double and nested digests on the shared SHA-256 and RIPEMD-160 helpers, and adds
 * HMAC-SHA512 and PBKDF2-HMAC-SHA512 through OpenSSL. The string_view overloads reinterpret the
 * text's bytes and forward to the span versions. HMAC and PBKDF2 share one SHA-512 handle fetched
 * once per process.
 */
#include "crypto/hash.h"

#include <climits>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "error/errors.h"

namespace vorn::crypto {

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const EVP_MD* sha512_md() {
  // A function-local static is fetched once; if that fetch fails it stays null, and each later
  // call throws here instead of handing null to OpenSSL.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (!md) throw error::RuntimeError("digest algorithm unavailable");
  return md;
}
}  // namespace

Sha256Digest double_sha256(std::span<const std::uint8_t> data) { return sha256(sha256(data)); }
Sha256Digest double_sha256(std::string_view data) { return double_sha256(as_bytes(data)); }

Hash160 hash160(std::span<const std::uint8_t> data) { return ripemd160(sha256(data)); }
Hash160 hash160(std::string_view data) { return hash160(as_bytes(data)); }

Sha512Digest hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // OpenSSL takes the key length as int, so a longer key is refused before the cast.
  if (key.size() > INT_MAX) throw error::ValueError("HMAC key too long");
  Sha512Digest out;
  unsigned int length = 0;
  // A zero-length key must still be a valid pointer for OpenSSL.
  static const std::uint8_t empty = 0;
  // A result shorter than 64 bytes counts as failure, so no digest is returned with unset bytes.
  if (!HMAC(sha512_md(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), message.data(),
            message.size(), out.data(), &length) ||
      length != out.size())
    throw error::RuntimeError("HMAC-SHA512 failed");
  return out;
}

Sha512Digest hmac_sha512(std::string_view key, std::span<const std::uint8_t> message) {
  return hmac_sha512(as_bytes(key), message);
}

Sha512Digest hmac_sha512(std::string_view key, std::string_view message) {
  return hmac_sha512(as_bytes(key), as_bytes(message));
}

SecureBytes pbkdf2_hmac_sha512(std::string_view password, std::string_view salt, unsigned iterations,
                               std::size_t length) {
  if (iterations == 0 || iterations > INT_MAX) throw error::ValueError("invalid PBKDF2 iteration count");
  if (length == 0 || length > 1024) throw error::ValueError("invalid PBKDF2 output length");
  // Every length and count below goes to OpenSSL as int, which these bounds keep exact.
  if (password.size() > INT_MAX || salt.size() > INT_MAX) throw error::ValueError("PBKDF2 input too long");
  SecureBytes out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), sha512_md(), static_cast<int>(length), out.data()) != 1)
    throw error::RuntimeError("PBKDF2-HMAC-SHA512 failed");
  return out;
}

}  // namespace vorn::crypto
