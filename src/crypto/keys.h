#pragma once
// Hierarchical deterministic keys on secp256k1 (BIP-32): public and private keys,
// child derivation, the 78-byte extended key form, signing and verification.
//
// Keys are immutable handles: copying one shares the key, and values that cost to
// derive (the public key of a private key, addresses) are computed once per key.
// Invalid inputs throw error::ValueError before any curve arithmetic.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/hash.h"
#include "crypto/network.h"
#include "crypto/secure.h"

namespace vorn::crypto {

// First-level children under an account's root key.
struct KeyPath {
  static constexpr std::uint32_t RECEIVE = 0;
  static constexpr std::uint32_t CHANGE = 1;
  static constexpr std::uint32_t CHANNEL = 2;
};

using ChainCode = std::array<std::uint8_t, 32>;
using Fingerprint = std::array<std::uint8_t, 4>;
using CompressedPubkey = std::array<std::uint8_t, 33>;
using CompactSignature = std::array<std::uint8_t, 64>;

// Affine coordinates of a curve point, big-endian.
struct EcPoint {
  std::array<std::uint8_t, 32> x;
  std::array<std::uint8_t, 32> y;
  bool operator==(const EcPoint&) const = default;
};

class PrivateKey;

class PublicKey {
 public:
  // n: 0 to 2^32 - 1; depth: 0 to 255; pubkey: 33-byte compressed point; chain_code: 32 bytes.
  // Without a ledger the key can verify and derive but has no address or extended key.
  PublicKey(std::optional<Network> ledger, std::span<const std::uint8_t> pubkey,
            std::span<const std::uint8_t> chain_code, std::int64_t n, std::int64_t depth,
            const PublicKey* parent = nullptr);
  // Zero chain code, n 0, depth 0.
  static PublicKey from_compressed(std::span<const std::uint8_t> pubkey, std::optional<Network> ledger = std::nullopt);

  const std::optional<Network>& ledger() const;
  const ChainCode& chain_code() const;
  std::uint32_t n() const;
  std::uint8_t depth() const;
  std::optional<PublicKey> parent() const;

  const CompressedPubkey& pubkey_bytes() const;
  EcPoint ec_point() const;
  // Pay-to-pubkey-hash address; error::ValueError without a ledger.
  const std::string& address() const;
  const Hash160& identifier() const;
  Fingerprint fingerprint() const;
  Fingerprint parent_fingerprint() const;

  // Non-hardened child, 0 <= n < 2^31.
  PublicKey child(std::int64_t n) const;
  // error::ValueError without a ledger.
  std::array<std::uint8_t, 78> extended_key() const;
  std::string extended_key_string() const;

  // A 64-byte compact signature (r then s) over a 32-byte digest. High-S signatures are
  // accepted; a signature that does not parse is false.
  bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> digest) const;

 private:
  friend class PrivateKey;
  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

class PrivateKey {
 public:
  static constexpr std::uint32_t HARDENED = 0x80000000u;

  // secret: 32 bytes, a valid secp256k1 scalar; the rest as for PublicKey.
  PrivateKey(const Network& ledger, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> chain_code,
             std::int64_t n, std::int64_t depth, const PrivateKey* parent = nullptr);
  // The BIP-32 master key of a seed.
  static PrivateKey from_seed(const Network& ledger, std::span<const std::uint8_t> seed);
  // Zero chain code, n 0, depth 0.
  static PrivateKey from_bytes(const Network& ledger, std::span<const std::uint8_t> secret);
  // A SEC 1 EC private key, else a PKCS #8 private key, in PEM armour; secp256k1 only.
  static PrivateKey from_pem(const Network& ledger, std::string_view pem_text);

  const Network& ledger() const;
  std::span<const std::uint8_t, 32> chain_code() const;
  std::uint32_t n() const;
  std::uint8_t depth() const;
  std::optional<PrivateKey> parent() const;

  // The 32-byte big-endian secret exponent.
  SecretArray<32> private_key_bytes() const;
  SecretArray<32> secret_exponent() const { return private_key_bytes(); }
  // Same chain code, n and depth; its parent is the parent's public key.
  const PublicKey& public_key() const;
  const std::string& address() const { return public_key().address(); }
  EcPoint ec_point() const { return public_key().ec_point(); }
  const Hash160& identifier() const { return public_key().identifier(); }
  Fingerprint fingerprint() const { return public_key().fingerprint(); }
  Fingerprint parent_fingerprint() const { return public_key().parent_fingerprint(); }

  // 0 <= n < 2^32; n >= HARDENED derives a hardened child.
  PrivateKey child(std::int64_t n) const;
  SecretArray<78> extended_key() const;
  std::string extended_key_string() const;

  // DER signature over double_sha256(data), deterministic nonce, low S.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const;
  // Compact signature (r then s, low S) over a 32-byte digest.
  CompactSignature sign_compact(std::span<const std::uint8_t> digest) const;
  // SEC 1 "EC PRIVATE KEY" PEM text with the named curve and the public key.
  std::string to_pem() const;

 private:
  struct Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// Parses the 78-byte form: a private key when the version is the network's private
// prefix, a public key when it is the public one. A parsed key has no parent.
std::variant<PrivateKey, PublicKey> from_extended_key(const Network& ledger, std::span<const std::uint8_t> key);
// decode_check, then from_extended_key. A checksum failure does not repeat the text.
std::variant<PrivateKey, PublicKey> from_extended_key_string(const Network& ledger, std::string_view text);

}  // namespace vorn::crypto
