/*
 * Wraps OpenSSL's EVP interface for AES-CBC with its default padding, both in one shot and piece
 * by piece. BlobCipher checks the key and IV, picks the cipher by key length and sets up one EVP
 * context for one direction. Callers call update() as often as needed, then finish() once.
 * encrypt_blob_bytes and decrypt_blob_bytes each drive one BlobCipher over a buffer with one spare
 * block, then trim the buffer to what was written. Encryption also names the result by the hex
 * SHA-384 of its ciphertext.
 */
#include "blob/crypt.h"

#include <limits>

#include <openssl/evp.h>

#include "error/errors.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob {

namespace {

// Any length other than 16 or 24 falls through to AES-256, so the length must already be checked;
// the constructor runs check_key_and_iv before calling this.
const EVP_CIPHER* cbc_cipher(std::size_t key_size) {
  // Fetched once: an implicit fetch per blob costs more than a small blob's encryption.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static const EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  const EVP_CIPHER* cipher = key_size == 16 ? aes128 : key_size == 24 ? aes192 : aes256;
  // A failed fetch leaves its static null, so every later call for that key size throws here as
  // well.
  if (!cipher) throw error::RuntimeError("AES-CBC is unavailable");
  return cipher;
}

}  // namespace

void check_key_and_iv(ByteView key, ByteView iv) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw error::ValueError("invalid key length: " + std::to_string(key.size()) + " bytes");
  if (iv.size() != AES_BLOCK_SIZE)
    throw error::ValueError("invalid iv length: " + std::to_string(iv.size()) + " bytes");
}

struct BlobCipher::Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

BlobCipher::BlobCipher(Direction direction, ByteView key, ByteView iv)
    : context_(std::make_unique<Context>()), direction_(direction) {
  // Checking first turns a bad key or IV into a ValueError, and cbc_cipher never sees an
  // unsupported length.
  check_key_and_iv(key, iv);
  if (!context_->ctx) throw error::RuntimeError("OpenSSL cipher failure: EVP_CIPHER_CTX_new");
  const int ok = direction == Direction::encrypt
                     ? EVP_EncryptInit_ex2(context_->ctx, cbc_cipher(key.size()), key.data(), iv.data(), nullptr)
                     : EVP_DecryptInit_ex2(context_->ctx, cbc_cipher(key.size()), key.data(), iv.data(), nullptr);
  if (ok != 1) throw error::RuntimeError("OpenSSL cipher failure: init");
}

BlobCipher::~BlobCipher() = default;

std::size_t BlobCipher::update(ByteView input, std::uint8_t* out) {
  std::size_t written = 0;
  // EVP takes int lengths; blobs are far below the limit, but pieces are cut to be safe.
  constexpr std::size_t step = 1 << 30;
  for (std::size_t offset = 0; offset < input.size(); offset += step) {
    // Each step is at most 2^30 bytes, so the cast to int cannot overflow. Output goes at out +
    // written, so each step's output follows the last. CBC keeps a partial block in the context:
    // encrypting 20 bytes writes 16 now and holds 4 for finish().
    const int n = static_cast<int>(std::min(step, input.size() - offset));
    int produced = 0;
    const int ok = direction_ == Direction::encrypt
                       ? EVP_EncryptUpdate(context_->ctx, out + written, &produced, input.data() + offset, n)
                       : EVP_DecryptUpdate(context_->ctx, out + written, &produced, input.data() + offset, n);
    if (ok != 1) throw error::RuntimeError("OpenSSL cipher failure: update");
    written += static_cast<std::size_t>(produced);
  }
  return written;
}

// Encryption pads the held bytes into one full 16-byte block. Decryption checks the padding and
// removes it, so a bad pad or a wrong key shows up here and not in update().
std::size_t BlobCipher::finish(std::uint8_t* out) {
  int produced = 0;
  if (direction_ == Direction::encrypt) {
    if (EVP_EncryptFinal_ex(context_->ctx, out, &produced) != 1)
      throw error::BlobFailedEncryptionError();
  } else if (EVP_DecryptFinal_ex(context_->ctx, out, &produced) != 1) {
    throw error::BlobFailedDecryptionError();
  }
  return static_cast<std::size_t>(produced);
}

EncryptedBlob encrypt_blob_bytes(ByteView key, ByteView iv, ByteView plaintext) {
  BlobCipher cipher(BlobCipher::Direction::encrypt, key, iv);
  EncryptedBlob blob;
  // One spare block covers the padding. For example, 20 bytes of plaintext become 32 bytes of
  // ciphertext, which fits in 20 + 16 = 36; the resize after finish trims to 32.
  blob.ciphertext.resize(plaintext.size() + AES_BLOCK_SIZE);
  std::size_t size = cipher.update(plaintext, blob.ciphertext.data());
  size += cipher.finish(blob.ciphertext.data() + size);
  blob.ciphertext.resize(size);
  blob.blob_hash = utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(blob.ciphertext)));
  return blob;
}

Bytes decrypt_blob_bytes(ByteView data, std::uint64_t length, ByteView key, ByteView iv) {
  // The ciphertext is refused before any decryption when its size differs from the length the
  // caller gives.
  if (data.size() != length) throw error::ValueError("unexpected length");
  BlobCipher cipher(BlobCipher::Direction::decrypt, key, iv);
  // Plaintext is never longer than its ciphertext; the extra block only gives update() the
  // input.size() + 16 room its contract asks for.
  Bytes plaintext(data.size() + AES_BLOCK_SIZE);
  std::size_t size = cipher.update(data, plaintext.data());
  size += cipher.finish(plaintext.data() + size);
  plaintext.resize(size);
  return plaintext;
}

}  // namespace vorn::blob
