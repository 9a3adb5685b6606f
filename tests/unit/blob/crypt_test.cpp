/*
 * Tests blob encryption end to end: encrypt_blob_bytes pads the plaintext to whole 16-byte blocks
 * and names the result by the hex SHA-384 of its ciphertext, and decrypt_blob_bytes, given the
 * expected length, returns the original bytes. Bad key sizes, IV sizes, lengths and padding must
 * throw. The openssl command line, when present, must decrypt the same output as AES-128-CBC with
 * its default padding.
 */
#include "blob/crypt.h"

#include <gtest/gtest.h>

#include "blob/blob_hash.h"
#include "error/errors.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob {
namespace {

// Byte i is (i * 7 + 3) mod 256, so i = 0 gives 3 and i = 40 gives 283 - 256 = 27.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

const Bytes KEY = utils::hex_decode("000102030405060708090a0b0c0d0e0f");
const Bytes IV = utils::hex_decode("f0e0d0c0b0a090807060504030201000");

// A valid hash is exactly 96 lowercase hex digits; uppercase, non-hex characters, spaces and the
// empty string are refused.
TEST(BlobHash, ValidatesLengthAndAlphabet) {
  const std::string good(96, 'a');
  EXPECT_TRUE(is_valid_blobhash(good));
  EXPECT_TRUE(is_valid_blobhash(std::string(48, '0') + std::string(48, 'f')));
  for (const std::string& bad : {std::string(95, 'a'), std::string(97, 'a'), std::string(95, 'a') + "A",
                                 std::string(95, 'a') + "g", std::string(95, 'a') + " ", std::string()}) {
    EXPECT_FALSE(is_valid_blobhash(bad)) << bad;
  }
}

TEST(Crypt, PaddingSizesAtTheEdges) {
  const struct {
    std::size_t plaintext;
    std::size_t ciphertext;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {2097151, 2097152}};
  for (const auto& c : cases) {
    const auto plaintext = pattern(c.plaintext);
    const auto encrypted = encrypt_blob_bytes(KEY, IV, plaintext);
    EXPECT_EQ(encrypted.ciphertext.size(), c.ciphertext) << c.plaintext;
    EXPECT_EQ(encrypted.ciphertext.size(), encrypted_size(c.plaintext));
    EXPECT_EQ(encrypted.blob_hash, utils::hex_encode(utils::sha384(std::span<const std::uint8_t>(encrypted.ciphertext))));
    EXPECT_TRUE(is_valid_blobhash(encrypted.blob_hash));
    EXPECT_EQ(decrypt_blob_bytes(encrypted.ciphertext, encrypted.ciphertext.size(), KEY, IV), plaintext);
  }
}

TEST(Crypt, RefusesBadKeysIvsLengthsAndPadding) {
  const auto encrypted = encrypt_blob_bytes(KEY, IV, pattern(100));
  // Only 16, 24 and 32 byte keys are accepted.
  for (std::size_t key_size : {0, 8, 15, 17, 31, 33}) {
    EXPECT_THROW(encrypt_blob_bytes(Bytes(key_size, 1), IV, pattern(1)), error::ValueError) << key_size;
  }
  for (std::size_t key_size : {16, 24, 32}) {
    const Bytes key(key_size, 9);
    EXPECT_EQ(decrypt_blob_bytes(encrypt_blob_bytes(key, IV, pattern(33)).ciphertext, 48, key, IV), pattern(33));
  }
  EXPECT_THROW(encrypt_blob_bytes(KEY, Bytes(15, 0), pattern(1)), error::ValueError);
  try {
    // The declared length is one more than the ciphertext size, so the call throws before
    // decrypting.
    decrypt_blob_bytes(encrypted.ciphertext, encrypted.ciphertext.size() + 1, KEY, IV);
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "unexpected length");
  }
  Bytes wrong_key = KEY;
  wrong_key[0] ^= 1;
  // A wrong key almost never leaves valid padding; this key and these bytes do not.
  EXPECT_THROW(decrypt_blob_bytes(encrypted.ciphertext, encrypted.ciphertext.size(), wrong_key, IV),
               error::BlobFailedDecryptionError);
  // The length matches, but 15 bytes is not a whole block, so this fails as decryption.
  EXPECT_THROW(decrypt_blob_bytes(Bytes(15, 0), 15, KEY, IV), error::BlobFailedDecryptionError);
}

TEST(Crypt, OpensslDecryptsWhatWeEncrypt) {
  const std::string openssl = "/usr/bin/openssl";
  if (!test::program_exists(openssl)) GTEST_SKIP() << "openssl not installed";
  for (std::size_t size : {0, 1, 16, 1000}) {
    const auto plaintext = pattern(size);
    const auto encrypted = encrypt_blob_bytes(KEY, IV, plaintext);
    // The ciphertext goes in on stdin, with the key and IV passed as hex.
    const auto result = test::run_process(
        {openssl, "enc", "-d", "-aes-128-cbc", "-K", utils::hex_encode(KEY), "-iv", utils::hex_encode(IV)},
        std::string(encrypted.ciphertext.begin(), encrypted.ciphertext.end()));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, std::string(plaintext.begin(), plaintext.end())) << size;
  }
}

}  // namespace
}  // namespace vorn::blob
