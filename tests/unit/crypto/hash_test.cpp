#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

using utils::hex_decode;
using utils::hex_encode;

// Expected values from Python's hashlib and hmac.
TEST(CryptoHash, DigestsMatchKnownValues) {
  EXPECT_EQ(hex_encode(double_sha256("abc")), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  // hash160 of the generator point's compressed encoding.
  EXPECT_EQ(hex_encode(hash160(hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"))),
            "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_EQ(hex_encode(hmac_sha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(hmac_sha512("", ""), hmac_sha512(std::span<const std::uint8_t>{}, std::span<const std::uint8_t>{}));
}

TEST(CryptoHash, Pbkdf2HmacSha512) {
  EXPECT_EQ(hex_encode(pbkdf2_hmac_sha512("password", "salt", 1, 64)),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
            "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
  // An empty salt is what a phrase without a pass phrase uses.
  EXPECT_EQ(hex_encode(pbkdf2_hmac_sha512("password", "", 2048, 64)),
            "5ecf922c6fcb8c16494adda2e6a8aa7536a35a129e2fe324a37e307763175af4"
            "57cf0fada6767bd16835997ce17f720aa4765e680b6297359dbd997bb5119379");
  EXPECT_THROW(pbkdf2_hmac_sha512("p", "s", 0, 64), error::ValueError);
  EXPECT_THROW(pbkdf2_hmac_sha512("p", "s", 1, 0), error::ValueError);
}

}  // namespace
}  // namespace vorn::crypto
