// DER SubjectPublicKeyInfo to compressed points, against python3-ecdsa's encodings.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/der.h"
#include "crypto/python_oracle.h"
#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

TEST(Der, CompressedPointOfEcPublicKeys) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  // Odd and even y on secp256k1, and a key on another curve (older channels had NIST P-256).
  const auto result = testing::run_python(R"(from ecdsa import SECP256k1, NIST256p, SigningKey
for curve, secret in ((SECP256k1, 1), (SECP256k1, 3), (SECP256k1, 0xfeedbeef), (NIST256p, 7)):
    vk = SigningKey.from_secret_exponent(secret, curve=curve).get_verifying_key()
    print(vk.to_der().hex(), vk.to_string('compressed').hex())
)");
  ASSERT_TRUE(result && result->exit_code == 0);
  int count = 0;
  for (std::size_t start = 0, end; (end = result->out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = result->out.substr(start, end - start);
    const auto space = line.find(' ');
    const auto der = utils::hex_decode(line.substr(0, space));
    EXPECT_EQ(utils::hex_encode(compressed_point_from_spki(der)), line.substr(space + 1));
    // One structure exactly: a trailing byte or a cut one is refused.
    auto longer = der;
    longer.push_back(0);
    EXPECT_THROW(compressed_point_from_spki(longer), error::ValueError);
    EXPECT_THROW(compressed_point_from_spki(std::span(der).first(der.size() - 1)), error::ValueError);
    ++count;
  }
  EXPECT_EQ(count, 4);
}

// Channel keys count only on secp256k1: a P-256 point would otherwise be taken for the
// secp256k1 point with the same x whenever that x is on both curves.
TEST(Der, Secp256k1PointOnlyFromSecp256k1Keys) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto result = testing::run_python(R"(from ecdsa import SECP256k1, NIST256p, NIST384p, SigningKey
k1 = SigningKey.from_secret_exponent(5, curve=SECP256k1).get_verifying_key()
print(k1.to_string('compressed').hex())
for vk, kw in ((k1, {}), (k1, {'point_encoding': 'compressed'}), (k1, {'curve_parameters_encoding': 'explicit'})):
    print(vk.to_der(**kw).hex())
for curve in (NIST256p, NIST384p):
    print(SigningKey.from_secret_exponent(5, curve=curve).get_verifying_key().to_der().hex())
)");
  ASSERT_TRUE(result && result->exit_code == 0);
  std::istringstream lines(result->out);
  std::string expected, named, compressed, explicit_parameters, p256, p384;
  ASSERT_TRUE(lines >> expected >> named >> compressed >> explicit_parameters >> p256 >> p384);
  for (const auto& der : {named, compressed, explicit_parameters}) {
    SCOPED_TRACE(der);
    EXPECT_EQ(utils::hex_encode(secp256k1_point_from_spki(utils::hex_decode(der))), expected);
  }
  for (const auto& der : {p256, p384}) {
    SCOPED_TRACE(der);
    EXPECT_NO_THROW(compressed_point_from_spki(utils::hex_decode(der)));
    try {
      secp256k1_point_from_spki(utils::hex_decode(der));
      ADD_FAILURE() << "a key on another curve was read as secp256k1";
    } catch (const error::ValueError& e) {
      EXPECT_EQ(e.message(), "Not a secp256k1 public key");
    }
  }
  EXPECT_THROW(secp256k1_point_from_spki(std::vector<std::uint8_t>(33, 2)), error::ValueError);
}

TEST(Der, RefusesWhatIsNotAnEcPublicKey) {
  EXPECT_THROW(compressed_point_from_spki({}), error::ValueError);
  EXPECT_THROW(compressed_point_from_spki(std::vector<std::uint8_t>(33, 2)), error::ValueError);
  EXPECT_THROW(compressed_point_from_spki(std::vector<std::uint8_t>(5000, 0x30)), error::ValueError);
  // An Ed25519 SubjectPublicKeyInfo is well-formed DER but not an EC key.
  const auto ed25519 = utils::hex_decode("302a300506032b6570032100" + std::string(64, 'a'));
  EXPECT_THROW(compressed_point_from_spki(ed25519), error::ValueError);
}

}  // namespace
}  // namespace vorn::crypto
