#pragma once
// What claim and support outputs carry: a protobuf message, optionally signed by a channel,
// in the framing
//
//   0x00 message                                          unsigned
//   0x01 channel hash (20) signature (64) message         signed
//
// and the signature over it, computed and checked at the digest level: the caller (the
// output) supplies the first input of its transaction and the channel's keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "schema/claim_id.h"

namespace vorn::crypto {
class PrivateKey;
class PublicKey;
}

namespace vorn::schema {

class Signable {
 public:
  static constexpr std::size_t SIGNATURE_SIZE = 64;
  static constexpr std::size_t SIGNED_HEADER_SIZE = 1 + 20 + SIGNATURE_SIZE;

  virtual ~Signable() = default;

  // 2 for current messages; 1 read from the legacy protobuf format; 0 from legacy JSON.
  int version = 2;
  std::optional<std::vector<std::uint8_t>> signature;  // 64 bytes, except in some legacy claims
  std::string signature_type = "SECP256k1";           // a legacy claim keeps its key type's name
  std::optional<std::string> unsigned_payload;        // legacy protobuf claims: the bytes signed
  std::optional<ClaimHash> signing_channel_hash;       // internal byte order

  std::optional<std::string> signing_channel_id() const;
  // Throws error::ValueError unless the text is a 40-digit claim id.
  void set_signing_channel_id(std::string_view claim_id);
  bool is_signed() const { return signature.has_value(); }
  // Forgets the signature, the legacy payload and the channel hash.
  void clear_signature();

  // The protobuf message alone.
  virtual std::string to_message_bytes() const = 0;
  // The framed form. Throws error::ValueError for a signature that cannot be framed (not 64
  // bytes, or no channel hash).
  std::string to_bytes() const;
  std::size_t size() const { return to_bytes().size(); }

  // SHA-256(first input id, signing channel hash, message bytes). The first input id is the
  // 36-byte outpoint of the transaction's first input, or PLACEHOLDER_FIRST_INPUT_ID while
  // the inputs are not final. Throws error::ValueError without a signing channel hash.
  crypto::Sha256Digest signature_digest(std::span<const std::uint8_t> first_input_id) const;
  // SHA-256(address bytes, unsigned payload, signing channel hash reversed): what legacy
  // protobuf claims signed, with the 25 base58-decoded bytes of the claim output's address.
  // Throws error::ValueError without an unsigned payload or channel hash.
  crypto::Sha256Digest legacy_signature_digest(std::span<const std::uint8_t> address_bytes) const;

  // Sets the channel hash and signs the current message with the channel's key (compact,
  // low S, deterministic nonce). A legacy payload is dropped: the new signature covers the
  // current form.
  void sign(const ClaimHash& channel_hash, const crypto::PrivateKey& channel_key,
            std::span<const std::uint8_t> first_input_id);

  // Whether the signature verifies over the digest with the channel's stored public key (33
  // bytes, or a DER SubjectPublicKeyInfo). False, never an exception, when unsigned, when the
  // signature is not 64 bytes (legacy claims carry others), or when the key does not parse or
  // is not on secp256k1.
  bool verify_signature(std::span<const std::uint8_t> channel_public_key, std::span<const std::uint8_t> digest) const;
  // The same with the channel's key already parsed: callers that check many claims of one
  // channel parse its key once (a parse takes a square root, about a sixth of a verification).
  bool verify_signature(const crypto::PublicKey& channel_key, std::span<const std::uint8_t> digest) const;
  // The whole check: the signable names this channel and its signature verifies over the
  // digest its format calls for (legacy claims need the address bytes of their output).
  // False, never an exception, for what does not fit, as above.
  bool is_signed_by(const ClaimHash& channel_hash, std::span<const std::uint8_t> channel_public_key,
                    std::span<const std::uint8_t> first_input_id,
                    std::span<const std::uint8_t> address_bytes = {}) const;
  bool is_signed_by(const ClaimHash& channel_hash, const crypto::PublicKey& channel_key,
                    std::span<const std::uint8_t> first_input_id,
                    std::span<const std::uint8_t> address_bytes = {}) const;

 protected:
  // Reads the framing into the signature fields and returns the message bytes. Throws
  // DecodeError("Could not determine message format version.") for another first byte.
  std::string_view read_framing(std::string_view bytes);
};

// The digests above, for callers that hold the parts.
crypto::Sha256Digest claim_signature_digest(std::span<const std::uint8_t> first_input_id, const ClaimHash& channel_hash,
                                            std::string_view message_bytes);
crypto::Sha256Digest legacy_claim_signature_digest(std::span<const std::uint8_t> address_bytes,
                                                   std::string_view unsigned_payload, const ClaimHash& channel_hash);

// A channel's public key in 33-byte compressed form: stored 33-byte keys as they are, older
// DER SubjectPublicKeyInfo keys converted. Throws error::ValueError when neither, and for a DER
// key on a curve other than secp256k1.
std::vector<std::uint8_t> channel_public_key_bytes(std::span<const std::uint8_t> stored);

// Signs SHA-256(timestamp, channel hash, data) with the channel's key; 128 lowercase hex
// digits of the compact signature. Used to sign comments.
std::string sign_data(const crypto::PrivateKey& channel_key, const ClaimHash& channel_hash, std::string_view data,
                      std::string_view timestamp);

}  // namespace vorn::schema
