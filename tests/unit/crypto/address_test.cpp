#include "crypto/address.h"

#include <gtest/gtest.h>

#include "crypto/base58.h"
#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

using utils::hex_decode;
using utils::hex_encode;

// The generator point, the public key of secret 1.
const auto kPubkey = hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

TEST(Address, MatchesAWellKnownAddressUnderBitcoinPrefixes) {
  constexpr Network bitcoin{"btc", 0x00, 0x05, {}, {}};
  EXPECT_EQ(public_key_to_address(bitcoin, kPubkey), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
}

TEST(Address, PrefixesDecideTheKindAndTheNetwork) {
  const auto hash = hash160(kPubkey);
  const std::string pay = public_key_to_address(kMainNet, kPubkey);
  const std::string script = hash160_to_script_address(kMainNet, hash);
  const std::string test_pay = hash160_to_address(kTestNet, hash);
  EXPECT_EQ(pay, hash160_to_address(kMainNet, hash));
  EXPECT_EQ(Base58::decode_check(pay)[0], 0x55);
  EXPECT_EQ(Base58::decode_check(script)[0], 0x7a);

  struct Case {
    std::string address;
    bool pubkey_main, script_main, pubkey_test;
  };
  std::string tampered = pay;
  tampered.back() = tampered.back() == 'z' ? 'y' : 'z';
  const Case cases[] = {
      {pay, true, false, false},
      {script, false, true, false},
      {test_pay, false, false, true},
      {tampered, false, false, false},
      {"", false, false, false},
      {"0OIl", false, false, false},
      {Base58::encode_check(hex_decode("55")), false, false, false},  // prefix alone
      {std::string(200, 'z'), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_pubkey_address(kMainNet, c.address), c.pubkey_main);
    EXPECT_EQ(is_script_address(kMainNet, c.address), c.script_main);
    EXPECT_EQ(is_pubkey_address(kTestNet, c.address), c.pubkey_test);
  }

  EXPECT_EQ(address_to_hash160(pay), hash);
  EXPECT_EQ(address_to_hash160(script), hash);
  EXPECT_EQ(address_to_hash160(tampered), hash);  // the checksum is the caller's business here
}

TEST(Address, RejectsWrongSizes) {
  EXPECT_THROW(public_key_to_address(kMainNet, std::span(kPubkey).first(32)), error::ValueError);
  EXPECT_THROW(hash160_to_address(kMainNet, hex_decode("00")), error::ValueError);
  EXPECT_THROW(address_to_hash160("2g"), error::ValueError);
  EXPECT_THROW(address_to_hash160(std::string(100, '2')), error::ValueError);
  EXPECT_THROW(address_to_hash160("0"), error::Base58Error);
  EXPECT_EQ(&network_for_ledger("vrc_regtest"), &kRegTest);
  EXPECT_THROW(network_for_ledger("nope"), error::ValueError);
}

}  // namespace
}  // namespace vorn::crypto
