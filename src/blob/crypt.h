#pragma once
// AES-CBC with PKCS7 padding: how stream content becomes blob bytes and back.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorn::blob {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t AES_BLOCK_SIZE = 16;

// Keys of 16, 24 or 32 bytes (AES-128/192/256) and 16-byte IVs; anything else is refused with
// a ValueError before it reaches the cipher (descriptors are written by strangers).
void check_key_and_iv(ByteView key, ByteView iv);

// Ciphertext length of `plaintext_size` bytes: the next multiple of 16 above it.
constexpr std::uint64_t encrypted_size(std::uint64_t plaintext_size) {
  return (plaintext_size / AES_BLOCK_SIZE + 1) * AES_BLOCK_SIZE;
}

struct EncryptedBlob {
  Bytes ciphertext;
  std::string blob_hash;
};

EncryptedBlob encrypt_blob_bytes(ByteView key, ByteView iv, ByteView plaintext);

// ValueError "unexpected length" when data is not `length` bytes; BlobFailedDecryptionError
// when the padding is wrong.
Bytes decrypt_blob_bytes(ByteView data, std::uint64_t length, ByteView key, ByteView iv);

// Incremental AES-CBC for callers that move a blob through in pieces. update() writes
// exactly the ciphertext (or plaintext) that is complete so far into `out`, which must have
// room for input.size() + 16 bytes; finish() writes the last block(s).
class BlobCipher {
 public:
  enum class Direction { encrypt, decrypt };
  BlobCipher(Direction direction, ByteView key, ByteView iv);
  ~BlobCipher();
  BlobCipher(const BlobCipher&) = delete;
  BlobCipher& operator=(const BlobCipher&) = delete;

  std::size_t update(ByteView input, std::uint8_t* out);
  std::size_t finish(std::uint8_t* out);  // throws BlobFailedDecryptionError on bad padding

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  Direction direction_;
};

}  // namespace vorn::blob
