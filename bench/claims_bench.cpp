// Claims and keys: channel signature checks (what resolve does for every URL with a channel
// part), child key derivation (what address synchronisation does), and URL parsing.
//
// The ceiling for a claim signature check is libsecp256k1's own verification, so the same
// program measures it directly: BM_RawSecp256k1Verify with the key already parsed, and
// BM_RawSecp256k1ParseAndVerify starting from the 33 stored bytes. The ratios to report (goal:
// 0.9 or more) are ClaimSignatureVerify / RawSecp256k1ParseAndVerify, both from stored bytes,
// and ClaimSignatureVerifyParsedKey / RawSecp256k1Verify, both with the key parsed once.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "schema/claim.h"
#include "schema/url.h"

namespace {

using vorn::crypto::PrivateKey;
using vorn::crypto::PublicKey;
namespace schema = vorn::schema;

constexpr int kSigned = 64;  // distinct claims, so that no cache favours one

PrivateKey channel_key(int n) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 0x33;
  secret[31] = static_cast<std::uint8_t>(n + 1);
  return PrivateKey::from_bytes(vorn::crypto::kMainNet, secret);
}

std::array<std::uint8_t, 32> tx_hash(int n) {
  std::array<std::uint8_t, 32> hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(n * 7 + i);
  return hash;
}

// A stream as publishing makes it, signed by its channel over its transaction's first input.
struct SignedClaim {
  schema::Claim claim;
  schema::ClaimHash channel_hash;
  schema::Outpoint first_input;
  vorn::crypto::CompressedPubkey public_key;
  vorn::crypto::Sha256Digest digest;
};

const std::vector<SignedClaim>& signed_claims() {
  static const std::vector<SignedClaim> claims = [] {
    std::vector<SignedClaim> out;
    for (int i = 0; i < kSigned; ++i) {
      SignedClaim c;
      auto stream = c.claim.stream();
      stream.set_title("A stream of some length, number " + std::to_string(i));
      stream.set_description(std::string(300, 'd'));
      stream.source().set_sd_hash(std::string(96, 'a'));
      stream.source().set_media_type("video/mp4");
      stream.tags().append("news");
      const auto key = channel_key(i);
      c.channel_hash = schema::claim_hash(tx_hash(i), 0);
      c.first_input = schema::outpoint(tx_hash(i + 1000), 1);
      c.claim.sign(c.channel_hash, key, c.first_input);
      c.public_key = key.public_key().pubkey_bytes();
      c.digest = c.claim.signature_digest(c.first_input);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return claims;
}

// The whole check from stored data: digest of the message, key from its 33 bytes, signature.
void BM_ClaimSignatureVerify(benchmark::State& state) {
  const auto& claims = signed_claims();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& c = claims[i++ % claims.size()];
    if (!c.claim.is_signed_by(c.channel_hash, c.public_key, c.first_input)) state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimSignatureVerify);

// The same with each channel's key parsed once, as a listing of one channel's claims can.
void BM_ClaimSignatureVerifyParsedKey(benchmark::State& state) {
  const auto& claims = signed_claims();
  std::vector<PublicKey> keys;
  for (const auto& c : claims) keys.push_back(PublicKey::from_compressed(c.public_key));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % claims.size();
    const auto& c = claims[k];
    if (!c.claim.is_signed_by(c.channel_hash, keys[k], c.first_input)) state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimSignatureVerifyParsedKey);

secp256k1_context* raw_context() {
  static secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return context;
}

// libsecp256k1 alone: parse the compact signature, normalise it, verify with a parsed key.
void BM_RawSecp256k1Verify(benchmark::State& state) {
  const auto& claims = signed_claims();
  std::vector<secp256k1_pubkey> keys(claims.size());
  for (std::size_t k = 0; k < claims.size(); ++k)
    if (!secp256k1_ec_pubkey_parse(raw_context(), &keys[k], claims[k].public_key.data(), 33)) std::abort();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % claims.size();
    secp256k1_ecdsa_signature signature;
    if (!secp256k1_ecdsa_signature_parse_compact(raw_context(), &signature, claims[k].claim.signature->data()))
      state.SkipWithError("did not parse");
    secp256k1_ecdsa_signature_normalize(raw_context(), &signature, &signature);
    if (secp256k1_ecdsa_verify(raw_context(), &signature, claims[k].digest.data(), &keys[k]) != 1)
      state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSecp256k1Verify);

// The same from the 33 stored bytes, which a claim check has to parse (a square root).
void BM_RawSecp256k1ParseAndVerify(benchmark::State& state) {
  const auto& claims = signed_claims();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& c = claims[i++ % claims.size()];
    secp256k1_pubkey key;
    secp256k1_ecdsa_signature signature;
    if (!secp256k1_ec_pubkey_parse(raw_context(), &key, c.public_key.data(), 33) ||
        !secp256k1_ecdsa_signature_parse_compact(raw_context(), &signature, c.claim.signature->data()))
      state.SkipWithError("did not parse");
    secp256k1_ecdsa_signature_normalize(raw_context(), &signature, &signature);
    if (secp256k1_ecdsa_verify(raw_context(), &signature, c.digest.data(), &key) != 1)
      state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSecp256k1ParseAndVerify);

// ---- child keys

const PrivateKey& account_root() {
  static const PrivateKey root = PrivateKey::from_seed(vorn::crypto::kMainNet, std::vector<std::uint8_t>(64, 0x42));
  return root;
}

// Receiving addresses: public children of the chain key and their addresses, as sync derives them.
void BM_PublicChildAndAddress(benchmark::State& state) {
  const PublicKey chain = account_root().public_key().child(0);
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chain.child(n++ % 0x7fffffff).address());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicChildAndAddress);

void BM_PublicChild(benchmark::State& state) {
  const PublicKey chain = account_root().public_key().child(0);
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chain.child(n++ % 0x7fffffff));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicChild);

// Channel keys: private children (m/2/i).
void BM_PrivateChild(benchmark::State& state) {
  const PrivateKey chain = account_root().child(2);
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chain.child(n++ % 0x7fffffff));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrivateChild);

void BM_PrivateHardenedChild(benchmark::State& state) {
  const PrivateKey& root = account_root();
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(root.child(PrivateKey::HARDENED + n++ % 0x7fffffff));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrivateHardenedChild);

// ---- URLs

const std::vector<std::string>& urls() {
  static const std::vector<std::string> texts = {
      "vorn://@some-channel:3f/a-video-of-a-cat",
      "vorn://a-stream-name#0123456789abcdef0123456789abcdef01234567",
      "@Ünïcødé-Kanal$2/Straße-und-Fluß",
      "vorn://日本語のチャンネル",
      "plain-name",
      "vorn://@chan#abc/video$12",
  };
  return texts;
}

void BM_UrlParse(benchmark::State& state) {
  const auto& texts = urls();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(schema::URL::parse(texts[i++ % texts.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlParse);

// Parse, then normalise every name, as resolve does before it compares names.
void BM_UrlParseAndNormalize(benchmark::State& state) {
  const auto& texts = urls();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto url = schema::URL::parse(texts[i++ % texts.size()]);
    for (const auto& part : url.parts()) benchmark::DoNotOptimize(part.normalized());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlParseAndNormalize);

}  // namespace
