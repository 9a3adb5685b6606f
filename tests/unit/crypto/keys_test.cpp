#include "crypto/keys.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/base58.h"
#include "error/errors.h"
#include "python_oracle.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

using utils::hex_decode;
using utils::hex_encode;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t H = PrivateKey::HARDENED;
const Bytes kZero32(32, 0);
const Bytes kGenerator = hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes kCurveOrder = hex_decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

PrivateKey private_of(const std::variant<PrivateKey, PublicKey>& key) { return std::get<PrivateKey>(key); }
PublicKey public_of(const std::variant<PrivateKey, PublicKey>& key) { return std::get<PublicKey>(key); }

// ---- BIP-32 test vectors ----

struct Step {
  std::int64_t index;  // child number from the previous step; -1 for the master key
  const char* xpub;
  const char* xprv;
};
struct Vector {
  const char* seed;
  std::vector<Step> steps;
};

const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f",
     {{-1, "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
       "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"},
      {H + 0, "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw",
       "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7"},
      {1, "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ",
       "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs"},
      {H + 2, "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5",
       "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7UiM"},
      {2, "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7fe5JnJ7dh8zL4fiyLHV",
       "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3wDvUAKRHSC34sJ7in334"},
      {1000000000, "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXEYBVPamhGW6cFJodrTHy",
       "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"}}},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
     {{-1, "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB",
       "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U"},
      {0, "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH",
       "xprv9vHkqa6EV4sPZHYqZznhT2NPtPCjKuDKGY38FBWLvgaDx45zo9WQRUT3dKYnjwih2yJD9mkrocEZXo1ex8G81dwSM1fwqWpWkeS3v86pgKt"},
      {H + 2147483647, "xpub6ASAVgeehLbnwdqV6UKMHVzgqAG8Gr6riv3Fxxpj8ksbH9ebxaEyBLZ85ySDhKiLDBrQSARLq1uNRts8RuJiHjaDMBU4Zn9h8LZNnBC5y4a",
       "xprv9wSp6B7kry3Vj9m1zSnLvN3xH8RdsPP1Mh7fAaR7aRLcQMKTR2vidYEeEg2mUCTAwCd6vnxVrcjfy2kRgVsFawNzmjuHc2YmYRmagcEPdU9"},
      {1, "xpub6DF8uhdarytz3FWdA8TvFSvvAh8dP3283MY7p2V4SeE2wyWmG5mg5EwVvmdMVCQcoNJxGoWaU9DCWh89LojfZ537wTfunKau47EL2dhHKon",
       "xprv9zFnWC6h2cLgpmSA46vutJzBcfJ8yaJGg8cX1e5StJh45BBciYTRXSd25UEPVuesF9yog62tGAQtHjXajPPdbRCHuWS6T8XA2ECKADdw4Ef"},
      {H + 2147483646, "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL",
       "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsTjSyQbLYnMpCqE2VbFWc"},
      {2, "xpub6FnCn6nSzZAw5Tw7cgR9bi15UV96gLZhjDstkXXxvCLsUXBGXPdSnLFbdpq8p9HmGsApME5hQTZ3emM2rnY5agb9rXpVGyy3bdW6EEgAtqt",
       "xprvA2nrNbFZABcdryreWet9Ea4LvTJcGsqrMzxHx98MMrotbir7yrKCEXw7nadnHM8Dq38EGfSh6dqA9QWTyefMLEcBYJUuekgW4BYPJcr9E7j"}}},
    // Vector 3: the master secret starts with a zero byte, which must be kept.
    {"4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0d0c64d2e8a1e7d1457df2e5a3c51c73235be",
     {{-1, "xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3ND1cZAceL7SfJ1Z3GC8vBgp2epUt13",
       "xprv9s21ZrQH143K25QhxbucbDDuQ4naNntJRi4KUfWT7xo4EKsHt2QJDu7KXp1A3u7Bi1j8ph3EGsZ9Xvz9dGuVrtHHs7pXeTzjuxBrCmmhgC6"},
      {H + 0, "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo6oDaPPLPxSb7gwQN3ih19Zm4Y",
       "xprv9uPDJpEQgRQfDcW7BkF7eTya6RPxXeJCqCJGHuCJ4GiRVLzkTXBAJMu2qaMWPrS7AANYqdq6vcBcBUdJCVVFceUvJFjaPdGZ2y9WACViL4L"}}},
};

// The main network's extended key prefixes are Bitcoin's, so the published strings apply as they are.
TEST(Bip32, TestVectorsDeriveAndSerialise) {
  for (const auto& vector : kVectors) {
    std::optional<PrivateKey> key;
    for (std::size_t i = 0; i < vector.steps.size(); ++i) {
      const auto& step = vector.steps[i];
      SCOPED_TRACE(step.xprv);
      key = step.index < 0 ? PrivateKey::from_seed(kMainNet, hex_decode(vector.seed)) : key->child(step.index);
      EXPECT_EQ(key->extended_key_string(), step.xprv);
      EXPECT_EQ(key->public_key().extended_key_string(), step.xpub);
      EXPECT_EQ(key->depth(), i);

      if (step.index >= 0 && step.index < H) {
        // Public derivation from the parent's parsed extended public key reaches the same key.
        const auto parent = public_of(from_extended_key_string(kMainNet, vector.steps[i - 1].xpub));
        EXPECT_EQ(parent.child(step.index).extended_key_string(), step.xpub);
      }

      // A parsed key keeps everything but the parent fingerprint, which it writes as zeros.
      const auto parsed = private_of(from_extended_key_string(kMainNet, step.xprv));
      auto expected = Base58::decode_check(step.xprv);
      std::fill(expected.begin() + 5, expected.begin() + 9, 0);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), parsed.extended_key().begin()));
      EXPECT_FALSE(parsed.parent().has_value());
      EXPECT_EQ(public_of(from_extended_key_string(kMainNet, step.xpub)).pubkey_bytes(),
                key->public_key().pubkey_bytes());
    }
  }
}

TEST(Bip32, ReceivingAndChangeAddressesMatchFromPrivateAndPublicRoots) {
  const auto root = PrivateKey::from_seed(kMainNet, hex_decode("000102030405060708090a0b0c0d0e0f"));
  const PublicKey root_public = public_of(from_extended_key_string(kMainNet, root.public_key().extended_key_string()));
  std::set<std::string> seen;
  for (std::uint32_t chain : {KeyPath::RECEIVE, KeyPath::CHANGE}) {
    const auto private_chain = root.child(chain);
    const auto public_chain = root_public.child(chain);
    for (int i = 0; i < 5; ++i) {
      const auto from_private = private_chain.child(i);
      const auto from_public = public_chain.child(i);
      EXPECT_EQ(from_private.address(), from_public.address());
      EXPECT_EQ(from_public.n(), static_cast<std::uint32_t>(i));
      EXPECT_EQ(from_public.parent_fingerprint(), public_chain.fingerprint());
      seen.insert(from_public.address());
    }
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(Bip32, DerivedValuesAreComputedOncePerKey) {
  const auto key = PrivateKey::from_seed(kMainNet, kZero32);
  const PrivateKey copy = key;  // copies share the key and what it has computed
  EXPECT_EQ(&key.public_key(), &copy.public_key());
  EXPECT_EQ(&key.address(), &copy.public_key().address());
  EXPECT_EQ(key.child(3).public_key().parent()->pubkey_bytes(), key.public_key().pubkey_bytes());
}

TEST(Bip32, TestNetworkKeysUseTheirOwnPrefixes) {
  const auto key = PrivateKey::from_seed(kTestNet, kZero32);
  EXPECT_TRUE(key.extended_key_string().starts_with("tprv"));
  EXPECT_TRUE(key.public_key().extended_key_string().starts_with("tpub"));
  EXPECT_EQ(private_of(from_extended_key_string(kRegTest, key.extended_key_string())).private_key_bytes(),
            key.private_key_bytes());
}

// ---- invalid input ----

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const error::ValueError& e) {
    return e.message();
  }
  return "no failure";
}

TEST(Keys, ConstructorsAndDerivationRejectBadInput) {
  const auto secret = hex_decode("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  const Bytes short_chain(31, 0);
  Bytes not_on_curve(33, 0xff);
  not_on_curve[0] = 0x02;
  Bytes uncompressed_prefix = kGenerator;
  uncompressed_prefix[0] = 0x04;
  const auto deep = PrivateKey(kMainNet, secret, kZero32, 0, 255);
  const auto master = PrivateKey::from_bytes(kMainNet, secret);
  const auto master_public = master.public_key();

  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { (void)PublicKey(kMainNet, kGenerator, short_chain, 0, 0); }, "invalid chain code"},
      {[&] { (void)PublicKey(kMainNet, kGenerator, kZero32, -1, 0); }, "invalid child number"},
      {[&] { (void)PublicKey(kMainNet, kGenerator, kZero32, 0x100000000, 0); }, "invalid child number"},
      {[&] { (void)PublicKey(kMainNet, kGenerator, kZero32, 0, 256); }, "invalid depth"},
      {[&] { (void)PublicKey(kMainNet, kGenerator, kZero32, 0, -1); }, "invalid depth"},
      {[&] { PublicKey::from_compressed(std::span(kGenerator).first(32)); }, "pubkey must be 33 bytes"},
      {[&] { PublicKey::from_compressed(uncompressed_prefix); }, "invalid pubkey prefix byte"},
      {[&] { PublicKey::from_compressed(not_on_curve); }, "pubkey is not a point on the curve"},
      {[&] { (void)PrivateKey(kMainNet, secret, short_chain, 0, 0); }, "invalid chain code"},
      {[&] { PrivateKey::from_bytes(kMainNet, std::span(secret).first(31)); }, "private key must be 32 bytes"},
      {[&] { PrivateKey::from_bytes(kMainNet, kZero32); }, "invalid private key"},
      {[&] { PrivateKey::from_bytes(kMainNet, kCurveOrder); }, "invalid private key"},
      {[&] { master.child(-1); }, "invalid BIP32 private key child number"},
      {[&] { master.child(0x100000000); }, "invalid BIP32 private key child number"},
      {[&] { master_public.child(H); }, "invalid BIP32 public key child number"},
      {[&] { master_public.child(-1); }, "invalid BIP32 public key child number"},
      {[&] { deep.child(0); }, "invalid depth"},
      {[&] { PublicKey::from_compressed(kGenerator).address(); }, "public key has no ledger"},
  };
  for (const auto& [action, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(failure_of(action), message);
  }
  EXPECT_NO_THROW(master.child(0xffffffff));
  EXPECT_NO_THROW(master_public.child(H - 1));
}

TEST(Keys, ExtendedKeyParsingRejectsMalformedKeys) {
  const std::string xprv = kVectors[0].steps[0].xprv;
  const auto bytes = Base58::decode_check(xprv);
  auto bad_private_byte = bytes;
  bad_private_byte[45] = 1;
  auto unknown_version = bytes;
  unknown_version[3] ^= 1;

  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { from_extended_key_string(kMainNet, Base58::encode_check(bad_private_byte)); },
       "invalid extended private key prefix byte"},
      {[&] { from_extended_key_string(kMainNet, Base58::encode_check(std::span(bytes).first(77))); },
       "extended key must have length 78"},
      {[&] { from_extended_key_string(kMainNet, Base58::encode_check(unknown_version)); },
       "version bytes unrecognised"},
      {[&] { from_extended_key_string(kTestNet, xprv); }, "version bytes unrecognised"},
      {[&] { from_extended_key_string(kMainNet, xprv + std::string(100, 'z')); }, "extended key must have length 78"},
  };
  for (const auto& [action, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(failure_of(action), message);
  }

  // A mistyped private key must not end up in an error message or a log line.
  std::string typo = xprv;
  typo[20] = typo[20] == 'a' ? 'b' : 'a';
  try {
    from_extended_key_string(kMainNet, typo);
    ADD_FAILURE() << "accepted a bad checksum";
  } catch (const error::Base58Error& e) {
    EXPECT_EQ(e.message(), "invalid base 58 checksum for extended key");
  }
}

// BIP-32 test vector 5: published extended keys that must not be read as keys.
TEST(Bip32, TestVector5InvalidKeysAreRefused) {
  const std::pair<const char*, const char*> refused[] = {
      // Key material that is no key.
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzF93Y5wvzdUayhgkkFoicQZcP3y52uPPxFnfoLZB21Teqt1VvEHx",
       "invalid private key"},  // 0
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFAzHGBP2UuGCqWLTAPLcMtD5SDKr24z3aiUvKr9bJpdrcLg1y3G",
       "invalid private key"},  // the curve order
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6Q5JXayek4PRsn35jii4veMimro1xefsM58PgBMrvdYre8QyULY",
       "pubkey is not a point on the curve"},  // x = 7
      // Key material that does not fit the version.
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6LBpB85b3D2yc8sfvZU521AAwdZafEz7mnzBBsz4wKY5fTtTQBm",
       "invalid pubkey prefix byte"},  // a private key under the public version
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFGTQQD3dC4H2D5GBj7vWvSQaaBv5cxi9gafk7NF3pnBju6dwKvH",
       "invalid extended private key prefix byte"},  // a public key under the private version
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6Txnt3siSujt9RCVYsx4qHZGc62TG4McvMGcAUjeuwZdduYEvFn",
       "invalid pubkey prefix byte"},  // 04
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFGpWnsj83BHtEy5Zt8CcDr1UiRXuWCmTQLxEK9vbz5gPstX92JQ",
       "invalid extended private key prefix byte"},  // 04
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6N8ZMMXctdiCjxTNq964yKkwrkBJJwpzZS4HS2fxvyYUA4q2Xe4",
       "invalid pubkey prefix byte"},  // 01
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFAzHGBP2UuGCqWLTAPLcMtD9y5gkZ6Eq3Rjuahrv17fEQ3Qen6J",
       "invalid extended private key prefix byte"},  // 01
      {"DMwo58pR1QLEFihHiXPVykYB6fJmsTeHvyTp7hRThAtCX8CvYzgPcn8XnmdfHGMQzT7ayAmfo4z3gY5KfbrZWZ6St24UVf2Qgo6oujFktLHdHY4",
       "version bytes unrecognised"},
      {"DMwo58pR1QLEFihHiXPVykYB6fJmsTeHvyTp7hRThAtCX8CvYzgPcn8XnmdfHPmHJiEDXkTiJTVV9rHEBUem2mwVbbNfvT2MTcAqj3nesx8uBf9",
       "version bytes unrecognised"},
      {"xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHL",
       "invalid base 58 checksum for extended key"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_of([&] { from_extended_key_string(kMainNet, text); }), message);
  }

  // The vector's depth-0 keys with a parent fingerprint or child number are read: a parsed
  // key keeps no parent, and accounts only store depth-0 keys they wrote themselves.
  for (const char* text :
       {"xprv9s2SPatNQ9Vc6GTbVMFPFo7jsaZySyzk7L8n2uqKXJen3KUmvQNTuLh3fhZMBoG3G4ZW1N2kZuHEPY53qmbZzCHshoQnNf4GvELZfqTUrcv",
        "xpub661no6RGEX3uJkY4bNnPcw4URcQTrSibUZ4NqJEw5eBkv7ovTwgiT91XX27VbEXGENhYRCf7hyEbWrR3FewATdCEebj6znwMfQkhRYHRLpJ",
        "xprv9s21ZrQH4r4TsiLvyLXqM9P7k1K3EYhA1kkD6xuquB5i39AU8KF42acDyL3qsDbU9NmZn6MsGSUYZEsuoePmjzsB3eFKSUEh3Gu1N3cqVUN",
        "xpub661MyMwAuDcm6CRQ5N4qiHKrJ39Xe1R1NyfouMKTTWcguwVcfrZJaNvhpebzGerh7gucBvzEQWRugZDuDXjNDRmXzSZe4c7mnTK97pTvGS8"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(from_extended_key_string(kMainNet, text));
  }
}

// ---- signatures ----

// n - s, big-endian: the high-S twin of a signature.
Bytes negate_s(const CompactSignature& signature) {
  Bytes out(signature.begin(), signature.end());
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int value = kCurveOrder[i] - signature[32 + i] - borrow;
    borrow = value < 0;
    out[32 + i] = static_cast<std::uint8_t>(value + (borrow ? 256 : 0));
  }
  return out;
}

TEST(Signatures, CompactSignaturesVerifyIncludingHighS) {
  const auto key = PrivateKey::from_seed(kMainNet, hex_decode("000102030405060708090a0b0c0d0e0f")).child(7);
  const auto& public_key = key.public_key();
  const auto digest = sha256("claim payload");
  const auto signature = key.sign_compact(digest);
  EXPECT_EQ(signature, key.sign_compact(digest));  // deterministic nonces
  EXPECT_LT(signature[32], 0x80);                   // low S

  EXPECT_TRUE(public_key.verify(signature, digest));
  const auto high_s = negate_s(signature);
  EXPECT_GE(high_s[32], 0x7f);
  EXPECT_TRUE(public_key.verify(high_s, digest));

  EXPECT_FALSE(public_key.verify(signature, sha256("other payload")));
  EXPECT_FALSE(key.child(8).public_key().verify(signature, digest));
  auto flipped = signature;
  flipped[5] ^= 1;
  EXPECT_FALSE(public_key.verify(flipped, digest));
  EXPECT_FALSE(public_key.verify(Bytes(64, 0xff), digest));  // r, s beyond the order: does not parse
  EXPECT_FALSE(public_key.verify(Bytes(64, 0), digest));

  EXPECT_EQ(failure_of([&] { public_key.verify(std::span(signature).first(63), digest); }),
            "Signature must be 64 bytes long.");
  EXPECT_EQ(failure_of([&] { public_key.verify(signature, std::span(digest).first(31)); }),
            "Digest must be 32 bytes long.");
  EXPECT_EQ(failure_of([&] { key.sign_compact(std::span(digest).first(31)); }), "Digest must be 32 bytes long.");
}

// python3-ecdsa checks our DER and compact signatures, low S, and that the nonce is RFC 6979's.
TEST(Signatures, PythonEcdsaAgrees) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto key = PrivateKey::from_seed(kMainNet, hex_decode("fffcf9f6f3f0edeae7e4e1dedbd8d5d2")).child(H + 1);
  const std::string data = "transaction bytes";
  const auto der = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(der[0], 0x30);
  const auto digest = sha256("claim");
  const auto compact = key.sign_compact(digest);
  const auto secret = key.private_key_bytes();

  const auto result = testing::run_python(R"(
import hashlib, sys
from ecdsa import SECP256k1, SigningKey, VerifyingKey
from ecdsa.util import sigdecode_der, sigdecode_string
secret, pub, data, der, digest, compact = [bytes.fromhex(a) for a in sys.argv[1:]]
n = SECP256k1.order
sk = SigningKey.from_string(secret, curve=SECP256k1)
assert sk.get_verifying_key().to_string("compressed") == pub, "public key"
vk = VerifyingKey.from_string(pub, curve=SECP256k1)
assert vk.verify_digest(der, hashlib.sha256(hashlib.sha256(data).digest()).digest(), sigdecode=sigdecode_der), "der"
assert sigdecode_der(der, n)[1] <= n // 2, "der low s"
assert vk.verify_digest(compact, digest, sigdecode=sigdecode_string), "compact"
r, s = sigdecode_string(compact, n)
assert s <= n // 2, "compact low s"
r2, s2 = sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=lambda r, s, order: (r, s))
assert (r2, min(s2, n - s2)) == (r, s), "rfc6979"
print("ok")
)",
                                          {hex_encode(secret.span()), hex_encode(key.public_key().pubkey_bytes()),
                                           hex_encode(data), hex_encode(der), hex_encode(digest), hex_encode(compact)});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "ok\n");
}

// Over many keys and messages: python3-ecdsa's deterministic low-S signatures are ours byte for
// byte (compact and DER), and the signatures it makes with random nonces, high S included,
// verify here.
TEST(Signatures, PythonEcdsaSignsAsWeDoAndWeVerifyIt) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto root = PrivateKey::from_seed(kMainNet, hex_decode("000102030405060708090a0b0c0d0e0f"));
  constexpr int kCases = 24;
  std::vector<PrivateKey> keys;
  std::vector<std::string> args;
  for (int i = 0; i < kCases; ++i) {
    keys.push_back(root.child(KeyPath::CHANNEL).child(i));
    const std::string data = "message " + std::to_string(i);
    const auto secret = keys.back().private_key_bytes();
    args.push_back(hex_encode(secret.span()));
    args.push_back(hex_encode(data));
  }

  const auto result = testing::run_python(R"(
import hashlib, sys
from ecdsa import SECP256k1, SigningKey
from ecdsa.util import sigencode_der_canonize, sigencode_string, sigencode_string_canonize
args = sys.argv[1:]
for secret, data in zip(args[0::2], args[1::2]):
    sk = SigningKey.from_string(bytes.fromhex(secret), curve=SECP256k1)
    data = bytes.fromhex(data)
    digest = hashlib.sha256(data).digest()
    double = hashlib.sha256(digest).digest()
    print(sk.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_string_canonize).hex(),
          sk.sign_digest_deterministic(double, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize).hex(),
          sk.sign_digest(digest, sigencode=sigencode_string).hex())
)",
                                          args);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->exit_code, 0);
  std::istringstream lines(result->out);
  int high_s = 0;
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(i);
    std::string compact, der, randomised;
    ASSERT_TRUE(lines >> compact >> der >> randomised);
    const std::string data = "message " + std::to_string(i);
    const auto digest = sha256(data);
    EXPECT_EQ(hex_encode(keys[i].sign_compact(digest)), compact);
    EXPECT_EQ(hex_encode(keys[i].sign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))), der);
    const auto signature = hex_decode(randomised);
    high_s += signature[32] >= 0x80;
    EXPECT_TRUE(keys[i].public_key().verify(signature, digest));
    EXPECT_FALSE(keys[(i + 1) % kCases].public_key().verify(signature, digest));
  }
  // Random nonces give high S about half the time; that path must have been taken.
  EXPECT_GT(high_s, 0);
}

// ---- PEM ----

TEST(Pem, RoundTripsAndRejectsOtherInput) {
  const auto key = PrivateKey::from_seed(kMainNet, kZero32).child(KeyPath::CHANNEL).child(0);
  const std::string pem = key.to_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  const auto read = PrivateKey::from_pem(kMainNet, pem);
  EXPECT_EQ(read.private_key_bytes(), key.private_key_bytes());
  EXPECT_EQ(read.address(), key.address());
  EXPECT_EQ(read.depth(), 0);
  EXPECT_EQ(read.n(), 0u);
  EXPECT_TRUE(std::ranges::all_of(read.chain_code(), [](auto b) { return b == 0; }));

  for (const std::string& bad : {std::string("not a key"), std::string(""),
                                std::string("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"),
                                std::string(100000, 'A')}) {
    EXPECT_THROW(PrivateKey::from_pem(kMainNet, bad), error::ValueError);
  }
}

// python3-ecdsa reads our PEM, and we read its SEC 1 and PKCS #8 PEM; a key on another curve is refused.
TEST(Pem, PythonEcdsaAgrees) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto key = PrivateKey::from_seed(kMainNet, hex_decode("0001")).child(2);
  const std::string secret = hex_encode(key.private_key_bytes().span());

  const auto read = testing::run_python(
      "import sys\nfrom ecdsa import SigningKey\nprint(SigningKey.from_pem(sys.argv[1]).to_string().hex())",
      {key.to_pem()});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->out, secret + "\n");

  for (const char* format : {"ssleay", "pkcs8"}) {
    SCOPED_TRACE(format);
    const auto written = testing::run_python(
        "import sys\nfrom ecdsa import SECP256k1, SigningKey\n"
        "print(SigningKey.from_string(bytes.fromhex(sys.argv[1]), curve=SECP256k1).to_pem(format=sys.argv[2]).decode())",
        {secret, format});
    ASSERT_TRUE(written);
    ASSERT_EQ(written->exit_code, 0);
    EXPECT_EQ(PrivateKey::from_pem(kMainNet, written->out).private_key_bytes(), key.private_key_bytes());
  }

  const auto nist = testing::run_python(
      "from ecdsa import NIST256p, SigningKey\nprint(SigningKey.generate(curve=NIST256p).to_pem().decode())");
  ASSERT_TRUE(nist);
  ASSERT_EQ(nist->exit_code, 0);
  EXPECT_THROW(PrivateKey::from_pem(kMainNet, nist->out), error::ValueError);
}

}  // namespace
}  // namespace vorn::crypto
