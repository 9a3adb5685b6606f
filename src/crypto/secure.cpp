/*
 * Thin OpenSSL wrappers: wiping skips null or empty buffers, and comparing zero bytes always
 * reports equal.
 */
#include "crypto/secure.h"

#include <openssl/crypto.h>

namespace vorn::crypto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

bool secure_equal(const void* a, const void* b, std::size_t size) noexcept {
  return size == 0 || CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace vorn::crypto
