// Claim ids and channel signatures at the digest level, checked against python3 (hashlib,
// python3-ecdsa) as an independent implementation.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "crypto/python_oracle.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "schema/support.h"
#include "schema/types/legacy/legacy_claim.pb.h"
#include "schema/types/message.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using crypto::testing::run_python;

// Decodes the hex text that the Python checks print, and the hex literals, into bytes for
// comparison or for setting protobuf fields.
std::vector<std::uint8_t> from_hex(std::string_view hex) { return utils::hex_decode(hex); }

// Only trailing newlines and carriage returns are dropped, so a Python print line such as "True\n"
// compares equal to "True"; text that is empty or has no line ending comes back unchanged.
std::string strip(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Byte i is fill + i, cut to 8 bits by the cast. For example, fill 0xa0 gives a0, a1, … bf. The
// fills used here (1, 2, 9, 0xa0) therefore give distinct hashes, so channel, input and output
// hashes never collide by accident.
std::array<std::uint8_t, 32> tx_hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(fill + i);
  return hash;
}

// A main-net key whose 32 secret bytes all equal fill. The default 0x11 is the signer, and 0x22
// gives a second, unrelated key for the checks that must fail.
crypto::PrivateKey channel_key(std::uint8_t fill = 0x11) {
  const std::vector<std::uint8_t> secret(32, fill);
  return crypto::PrivateKey::from_bytes(crypto::kMainNet, secret);
}

// Python computes ripemd160(sha256(tx_hash || nout as 4 big-endian bytes)) and prints the hash in
// hex and then reversed. The claim id is expected to be the reversed form.
TEST(ClaimId, HashOfTheCreatingOutput) {
  VORN_REQUIRE_PYTHON_MODULE("hashlib");
  const auto tx_hash = tx_hash_of(0xa0);
  // 0x01020304 makes byte order visible: the claim hash appends it big-endian (01020304), while
  // outpoint on the last lines appends it little-endian (04030201).
  for (const std::uint32_t nout : {0u, 1u, 0x01020304u}) {
    const auto expected = run_python(
        "import hashlib, sys\n"
        "data = bytes.fromhex(sys.argv[1]) + int(sys.argv[2]).to_bytes(4, 'big')\n"
        "h = hashlib.new('ripemd160', hashlib.sha256(data).digest()).digest()\n"
        "print(h.hex(), h[::-1].hex())",
        {utils::hex_encode(tx_hash), std::to_string(nout)});
    // The run result is tested for presence before exit_code is read. A missing interpreter or a
    // failing script stops this test rather than comparing against empty output.
    ASSERT_TRUE(expected && expected->exit_code == 0);
    const auto hash = claim_hash(tx_hash, nout);
    // Joined with one space to match the single line Python prints; streaming nout names the
    // failing case.
    EXPECT_EQ(utils::hex_encode(hash) + " " + claim_id(hash), strip(expected->out)) << nout;
    EXPECT_EQ(claim_hash_from_id(claim_id(hash)), hash);
  }
  EXPECT_EQ(permanent_url("video", "abc"), "vorn://video#abc");
  EXPECT_EQ(utils::hex_encode(outpoint(tx_hash, 0x01020304)), utils::hex_encode(tx_hash) + "04030201");
  // "abc" is far shorter than the 40 hex digits of a 20-byte claim hash, so converting it back
  // must throw rather than pad.
  EXPECT_THROW(claim_hash_from_id("abc"), error::ValueError);
}

TEST(ClaimSignature, VerifiedByAnIndependentImplementation) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto key = channel_key();
  // Different fills keep the channel's own output distinct from the input being spent, so mixing
  // up the two would change the digest.
  const ClaimHash channel_hash = claim_hash(tx_hash_of(1), 0);
  const Outpoint first_input = outpoint(tx_hash_of(2), 3);
  Claim claim;
  claim.stream().set_title("signed");
  claim.stream().source().set_sd_hash("abcdef");
  // Signing sets both the signature and signing_channel_hash. Both are checked next.
  claim.sign(channel_hash, key, first_input);
  ASSERT_TRUE(claim.signature);
  // 64 bytes is r followed by s, 32 bytes each, the fixed-width form sigdecode_string reads and
  // that the script splits at byte 32.
  ASSERT_EQ(claim.signature->size(), 64u);
  EXPECT_EQ(claim.signing_channel_hash, channel_hash);

  // python3-ecdsa computes the digest from the parts itself and checks the signature over it.
  const auto result = run_python(
      R"(import hashlib, sys
from ecdsa import SECP256k1, VerifyingKey
from ecdsa.util import sigdecode_string
key, first_input, channel, message, signature = (bytes.fromhex(a) for a in sys.argv[1:6])
digest = hashlib.sha256(first_input + channel + message).digest()
vk = VerifyingKey.from_string(key, curve=SECP256k1)
ok = vk.verify_digest(signature, digest, sigdecode=sigdecode_string)
s = int.from_bytes(signature[32:], 'big')
print(ok and s <= SECP256k1.order // 2)
)",
      {utils::hex_encode(key.public_key().pubkey_bytes()), utils::hex_encode(first_input),
       utils::hex_encode(channel_hash), utils::hex_encode(claim.to_message_bytes()),
       utils::hex_encode(*claim.signature)});
  // The script prints True only when the signature verifies and s is at most half the curve order.
  ASSERT_TRUE(result && result->exit_code == 0);
  EXPECT_EQ(strip(result->out), "True");
}

TEST(ClaimSignature, VerifiesOnlyWhatWasSigned) {
  const auto key = channel_key();
  const auto public_key = key.public_key().pubkey_bytes();
  const ClaimHash channel_hash = claim_hash(tx_hash_of(1), 0);
  const Outpoint first_input = outpoint(tx_hash_of(2), 0);
  Claim claim;
  claim.stream().set_title("signed");
  // A claim that was never signed has no signature, and must answer false rather than throw.
  EXPECT_FALSE(claim.is_signed_by(channel_hash, public_key, first_input));  // unsigned
  claim.sign(channel_hash, key, first_input);

  EXPECT_TRUE(claim.is_signed_by(channel_hash, public_key, first_input));
  // A key parsed once serves for many checks.
  EXPECT_TRUE(claim.is_signed_by(channel_hash, key.public_key(), first_input));
  EXPECT_FALSE(claim.is_signed_by(channel_hash, channel_key(0x22).public_key(), first_input));
  EXPECT_FALSE(claim.is_signed_by(claim_hash(tx_hash_of(1), 1), key.public_key(), first_input));
  // The signature survives the framing.
  EXPECT_TRUE(Claim::from_bytes(claim.to_bytes()).is_signed_by(channel_hash, public_key, first_input));

  // Only the input's output index differs from what was signed, yet the digest changes and
  // verification fails.
  EXPECT_FALSE(claim.is_signed_by(channel_hash, public_key, outpoint(tx_hash_of(2), 1)));
  EXPECT_FALSE(claim.is_signed_by(claim_hash(tx_hash_of(1), 1), public_key, first_input));
  EXPECT_FALSE(claim.is_signed_by(channel_hash, channel_key(0x22).public_key().pubkey_bytes(), first_input));
  // The same signature under another channel hash in the framing does not verify either.
  Claim renamed = claim;
  renamed.signing_channel_hash = claim_hash(tx_hash_of(1), 1);
  EXPECT_FALSE(renamed.verify_signature(public_key, renamed.signature_digest(first_input)));

  // One byte of the message changed.
  std::string bytes = claim.to_bytes();
  // Flipping the low bit of the final byte alters the signed payload while from_bytes still
  // decodes it, so the failure comes from verification, not parsing.
  bytes.back() ^= 0x01;
  EXPECT_FALSE(Claim::from_bytes(bytes).is_signed_by(channel_hash, public_key, first_input));

}

// A support can be signed over a placeholder first-input id before the real input is known, then
// signed again over the real outpoint.
TEST(ClaimSignature, PlaceholderThenRealFirstInput) {
  const auto key = channel_key();
  const auto public_key = key.public_key().pubkey_bytes();
  const ClaimHash channel_hash = claim_hash(tx_hash_of(1), 0);
  const std::string_view placeholder = PLACEHOLDER_FIRST_INPUT_ID;
  // A byte view over the constant's characters; the constant outlives the span.
  const std::span placeholder_bytes(reinterpret_cast<const std::uint8_t*>(placeholder.data()), placeholder.size());
  // 21 bytes, unlike a 36-byte outpoint (32-byte hash plus 4-byte index, see outpoint above), so
  // the two can never be confused.
  ASSERT_EQ(placeholder.size(), 21u);
  Support support;
  support.set_comment("thanks");
  support.sign(channel_hash, key, placeholder_bytes);
  EXPECT_TRUE(support.is_signed_by(channel_hash, public_key, placeholder_bytes));

  const Outpoint real = outpoint(tx_hash_of(9), 0);
  // Re-signing replaces the earlier signature, which is why the placeholder no longer verifies
  // below.
  support.sign(channel_hash, key, real);
  EXPECT_TRUE(support.is_signed_by(channel_hash, public_key, real));
  EXPECT_FALSE(support.is_signed_by(channel_hash, public_key, placeholder_bytes));
}

// Older channels stored a DER SubjectPublicKeyInfo and legacy claims signed another digest.
TEST(ClaimSignature, LegacyClaimSignedWithADerKey) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  legacy_pb::Claim old;
  old.set_version(legacy_pb::Claim::_0_0_1);
  old.set_claimtype(legacy_pb::Claim::streamType);
  auto* stream = old.mutable_stream();
  stream->set_version(legacy_pb::Stream::_0_0_1);
  auto* metadata = stream->mutable_metadata();
  metadata->set_version(legacy_pb::Metadata::_0_1_0);
  metadata->set_language(legacy_pb::Metadata::en);
  for (auto* text : {metadata->mutable_title(), metadata->mutable_description(), metadata->mutable_author(),
                     metadata->mutable_license()})
    *text = "x";
  metadata->set_nsfw(false);
  auto* source = stream->mutable_source();
  source->set_version(legacy_pb::Source::_0_0_1);
  source->set_sourcetype(legacy_pb::Source::vorn_sd_hash);
  source->set_source("sd");
  source->set_contenttype("video/mp4");
  // Serialized before the publisher signature is added. These are exactly the bytes the script
  // signs, and what decoding must recover as unsigned_payload.
  const std::string unsigned_payload = serialize_message(old);
  // 40 hex digits decode to 20 bytes, the size of a claim hash. The script appends them raw after
  // the payload.
  const std::string certificate_id = "00112233445566778899aabbccddeeff00112233";
  const std::vector<std::uint8_t> address(25, 0x55);

  // python3-ecdsa makes the key, its DER form, and signs the legacy digest.
  const auto signed_by_python = run_python(
      R"(import hashlib, sys
from ecdsa import SECP256k1, SigningKey
from ecdsa.util import sigencode_string
sk = SigningKey.from_secret_exponent(12345, curve=SECP256k1)
address, payload, certificate = (bytes.fromhex(a) for a in sys.argv[1:4])
digest = hashlib.sha256(address + payload + certificate).digest()
print(sk.get_verifying_key().to_der().hex())
print(sk.get_verifying_key().to_string('compressed').hex())
print(sk.sign_digest_deterministic(digest, sigencode=sigencode_string).hex())
)",
      {utils::hex_encode(address), utils::hex_encode(unsigned_payload), certificate_id});
  ASSERT_TRUE(signed_by_python && signed_by_python->exit_code == 0);
  std::vector<std::string> lines;
  // Splits the output on '\n'; each of the three prints ends in a newline, so nothing after the
  // last one is lost.
  for (std::size_t start = 0, end; (end = signed_by_python->out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(signed_by_python->out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u);
  const auto der = from_hex(lines[0]);

  auto* signature = old.mutable_publishersignature();
  signature->set_version(legacy_pb::Signature::_0_0_1);
  signature->set_signaturetype(legacy_pb::SECP256k1);
  const auto signature_bytes = from_hex(lines[2]);
  signature->set_signature(std::string(signature_bytes.begin(), signature_bytes.end()));
  const auto certificate = from_hex(certificate_id);
  signature->set_certificateid(std::string(certificate.begin(), certificate.end()));
  // Decoding the signed legacy message must strip the signature and keep the unsigned bytes
  // intact.
  const Claim claim = Claim::from_bytes(serialize_message(old));
  ASSERT_EQ(claim.unsigned_payload, unsigned_payload);

  // The channel of that key, as an old certificate claim stored it.
  Claim channel;
  channel.channel().set_public_key_bytes(der);
  // The channel converts the stored DER SubjectPublicKeyInfo to compressed hex, matching the
  // script's second line.
  EXPECT_EQ(channel.channel().public_key(), lines[1]);

  const ClaimHash channel_hash = claim_hash_from_id(certificate_id);
  // Legacy verification uses an empty first input and the address instead; the digest is
  // sha256(address + payload + certificate), so a different address fails.
  EXPECT_TRUE(claim.is_signed_by(channel_hash, der, {}, address));
  EXPECT_FALSE(claim.is_signed_by(channel_hash, der, {}, std::vector<std::uint8_t>(25, 0x56)));
  EXPECT_TRUE(claim.verify_signature(der, claim.legacy_signature_digest(address)));
}

// Keys and signatures come from the chain: what does not fit answers false, never throws, so a
// listing that checks many claims cannot fail because of one.
TEST(ClaimSignature, WhatDoesNotFitVerifiesFalseWithoutThrowing) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const ClaimHash channel_hash = claim_hash(tx_hash_of(1), 0);
  const Outpoint first_input = outpoint(tx_hash_of(2), 0);
  Claim claim;
  claim.stream().set_title("signed elsewhere");
  // The channel hash is set without signing, so the digest below covers it and the script can sign
  // it externally.
  claim.signing_channel_hash = channel_hash;
  const auto digest = claim.signature_digest(first_input);

  // python3-ecdsa signs the digest on secp256k1 and on P-256, with a P-256 key whose x is also
  // an x of secp256k1: read as secp256k1, that key would parse and pass for a channel key.
  const auto made = run_python(R"(import sys
from ecdsa import SECP256k1, NIST256p, SigningKey
from ecdsa.util import sigencode_string
digest = bytes.fromhex(sys.argv[1])
p = SECP256k1.curve.p()
for curve in (SECP256k1, NIST256p):
    secret = 2
    while True:
        sk = SigningKey.from_secret_exponent(secret, curve=curve)
        x = int.from_bytes(sk.get_verifying_key().to_string('compressed')[1:], 'big')
        if x < p and pow((x ** 3 + 7) % p, (p - 1) // 2, p) == 1:
            break
        secret += 1
    print(sk.get_verifying_key().to_der().hex(), sk.sign_digest_deterministic(digest, sigencode=sigencode_string).hex())
)",
                               {utils::hex_encode(digest)});
  ASSERT_TRUE(made && made->exit_code == 0);
  std::istringstream lines(made->out);
  std::string k1_der, k1_signature, p256_der, p256_signature;
  // istringstream splits on whitespace, yielding the DER key and signature for secp256k1 and then
  // for P-256.
  ASSERT_TRUE(lines >> k1_der >> k1_signature >> p256_der >> p256_signature);

  // Copies the claim with only the signature replaced, keeping the message and channel hash fixed
  // across cases.
  const auto signed_with = [&](std::vector<std::uint8_t> signature) {
    Claim copy = claim;
    copy.signature = std::move(signature);
    return copy;
  };
  // A 0x02 prefix and 32 bytes of 0x07, which has the compressed-key shape; the case treats it as
  // off the curve.
  Bytes off_curve(33, 0x07);
  off_curve[0] = 0x02;
  const struct {
    const char* what;
    Claim claim;
    Bytes key;
    bool verifies;
  } cases[] = {
      {"secp256k1 DER key", signed_with(from_hex(k1_signature)), from_hex(k1_der), true},
      {"63-byte signature", signed_with([&] { auto s = from_hex(k1_signature); s.pop_back(); return s; }()),
       from_hex(k1_der), false},
      {"65-byte signature", signed_with([&] { auto s = from_hex(k1_signature); s.push_back(0); return s; }()),
       from_hex(k1_der), false},
      {"empty signature", signed_with({}), from_hex(k1_der), false},
      {"P-256 key and signature", signed_with(from_hex(p256_signature)), from_hex(p256_der), false},
      {"33 bytes off the curve", signed_with(from_hex(k1_signature)), off_curve, false},
      {"no key", signed_with(from_hex(k1_signature)), {}, false},
      {"DER that is no key", signed_with(from_hex(k1_signature)), Bytes(70, 0x30), false},
  };
  int verified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool answer = false;
    // Both entry points must return false for bad input instead of throwing, and must agree with
    // each other.
    EXPECT_NO_THROW(answer = c.claim.is_signed_by(channel_hash, c.key, first_input));
    EXPECT_EQ(answer, c.verifies);
    EXPECT_NO_THROW(answer = c.claim.verify_signature(c.key, digest));
    EXPECT_EQ(answer, c.verifies);
    verified += answer;
  }
  // Exactly one verification succeeds: the genuine secp256k1 pair.
  EXPECT_EQ(verified, 1);

  // A channel whose stored key is on another curve has no secp256k1 key to show or to use.
  Claim p256_channel;
  p256_channel.channel().set_public_key_bytes(from_hex(p256_der));
  // Reading the key as secp256k1 throws, while to_dict still shows the stored bytes as hex, so
  // display never goes through that accessor.
  EXPECT_THROW(p256_channel.channel().public_key_bytes(), error::ValueError);
  EXPECT_EQ(p256_channel.to_dict()["public_key"], p256_der);  // shown as stored
}

TEST(SignData, CommentSignatureOverTimestampChannelAndData) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa");
  const auto key = channel_key();
  const ClaimHash channel_hash = claim_hash(tx_hash_of(1), 0);
  const std::string signature = sign_data(key, channel_hash, "a comment", "1700000000");
  // 128 hex characters encode the 64-byte r‖s signature.
  ASSERT_EQ(signature.size(), 128u);
  // Re-encoding the decoded bytes reproduces the text only if it already uses the encoder's letter
  // case.
  EXPECT_EQ(signature, utils::hex_encode(from_hex(signature)));  // lowercase
  // The digest is sha256(timestamp + channel hash + data): the timestamp comes first, though
  // sign_data takes the data before the timestamp.
  const auto result = run_python(
      R"(import hashlib, sys
from ecdsa import SECP256k1, VerifyingKey
from ecdsa.util import sigdecode_string
key, channel, signature = (bytes.fromhex(a) for a in sys.argv[1:4])
digest = hashlib.sha256(sys.argv[4].encode() + channel + sys.argv[5].encode()).digest()
print(VerifyingKey.from_string(key, curve=SECP256k1).verify_digest(signature, digest, sigdecode=sigdecode_string))
)",
      {utils::hex_encode(key.public_key().pubkey_bytes()), utils::hex_encode(channel_hash), signature, "1700000000",
       "a comment"});
  ASSERT_TRUE(result && result->exit_code == 0);
  EXPECT_EQ(strip(result->out), "True");
}

}  // namespace
}  // namespace vorn::schema
