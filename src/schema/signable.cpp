/*
 * Frames a claim or support message with an optional channel signature, and computes and checks
 * that signature. to_bytes writes the 0x00 or 0x01 header before the subclass's to_message_bytes,
 * and read_framing undoes it, filling the signature fields and handing the rest back for the
 * subclass to parse. sign and is_signed_by both go through signature_digest, so a message changed
 * after signing no longer verifies; legacy claims use their stored unsigned_payload instead.
 */
#include "schema/signable.h"

#include <algorithm>

#include "crypto/der.h"
#include "crypto/keys.h"
#include "error/errors.h"
#include "schema/types/message.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::schema {

namespace {

// The view borrows the bytes, so it must not outlive them; it only lets raw bytes be appended to a
// std::string.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::string> Signable::signing_channel_id() const {
  if (!signing_channel_hash) return std::nullopt;
  return claim_id(*signing_channel_hash);
}

void Signable::set_signing_channel_id(std::string_view claim_id) { signing_channel_hash = claim_hash_from_id(claim_id); }

// All three go together: a signature without its channel hash cannot be framed, and a leftover
// unsigned_payload would make is_signed_by check the legacy digest.
void Signable::clear_signature() {
  signature.reset();
  unsigned_payload.reset();
  signing_channel_hash.reset();
}

std::string Signable::to_bytes() const {
  std::string out;
  if (!signature) {
    out.push_back('\x00');
  } else {
    // Both checks keep the signed header exactly SIGNED_HEADER_SIZE bytes (1 + 20 + 64 = 85),
    // which read_framing relies on to find where the message starts.
    if (signature->size() != SIGNATURE_SIZE) throw error::ValueError("Signature must be 64 bytes long.");
    if (!signing_channel_hash) throw error::ValueError("A signed message needs its signing channel hash.");
    out.push_back('\x01');
    out.append(as_text(*signing_channel_hash));
    out.append(as_text(*signature));
  }
  out += to_message_bytes();
  return out;
}

std::string_view Signable::read_framing(std::string_view bytes) {
  if (bytes.empty()) throw DecodeError("Could not determine message format version.");
  if (bytes[0] == '\x00') {
    clear_signature();
    return bytes.substr(1);
  }
  if (bytes[0] == '\x01') {
    // The version byte is at offset 0, the 20-byte channel hash at offsets 1 to 20, and the
    // 64-byte signature at offsets 21 to 84.
    if (bytes.size() < SIGNED_HEADER_SIZE) throw DecodeError("Signed message is too short.");
    ClaimHash hash{};
    std::copy_n(bytes.begin() + 1, hash.size(), hash.begin());
    signing_channel_hash = hash;
    signature = std::vector<std::uint8_t>(bytes.begin() + 21, bytes.begin() + SIGNED_HEADER_SIZE);
    // A framed message is never a legacy protobuf claim, so is_signed_by uses the current digest
    // for it.
    unsigned_payload.reset();
    return bytes.substr(SIGNED_HEADER_SIZE);
  }
  throw DecodeError("Could not determine message format version.");
}

crypto::Sha256Digest claim_signature_digest(std::span<const std::uint8_t> first_input_id, const ClaimHash& channel_hash,
                                            std::string_view message_bytes) {
  utils::Sha256Hasher hasher;
  hasher.update(first_input_id).update(channel_hash).update(message_bytes);
  return hasher.digest();
}

crypto::Sha256Digest legacy_claim_signature_digest(std::span<const std::uint8_t> address_bytes,
                                                   std::string_view unsigned_payload, const ClaimHash& channel_hash) {
  ClaimHash reversed{};
  // The legacy digest hashes the channel hash reversed, unlike claim_signature_digest, which
  // hashes it as stored.
  std::reverse_copy(channel_hash.begin(), channel_hash.end(), reversed.begin());
  utils::Sha256Hasher hasher;
  hasher.update(address_bytes).update(unsigned_payload).update(reversed);
  return hasher.digest();
}

crypto::Sha256Digest Signable::signature_digest(std::span<const std::uint8_t> first_input_id) const {
  if (!signing_channel_hash) throw error::ValueError("No signing channel to compute a signature digest for.");
  return claim_signature_digest(first_input_id, *signing_channel_hash, to_message_bytes());
}

crypto::Sha256Digest Signable::legacy_signature_digest(std::span<const std::uint8_t> address_bytes) const {
  if (!unsigned_payload || !signing_channel_hash)
    throw error::ValueError("Not a signed legacy claim.");
  return legacy_claim_signature_digest(address_bytes, *unsigned_payload, *signing_channel_hash);
}

void Signable::sign(const ClaimHash& channel_hash, const crypto::PrivateKey& channel_key,
                    std::span<const std::uint8_t> first_input_id) {
  signing_channel_hash = channel_hash;
  // This is cleared before signing because is_signed_by picks the legacy digest whenever
  // unsigned_payload is set, and it would then check the new signature against the wrong digest.
  unsigned_payload.reset();
  const auto digest = signature_digest(first_input_id);
  const auto compact = channel_key.sign_compact(digest);
  signature = std::vector<std::uint8_t>(compact.begin(), compact.end());
}

namespace {

// The channel's key as stored on the chain, or nullopt when it is no secp256k1 key.
std::optional<crypto::PublicKey> parse_channel_key(std::span<const std::uint8_t> stored) {
  try {
    return crypto::PublicKey::from_compressed(channel_public_key_bytes(stored));
  } catch (const error::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

// Signatures and keys come from the chain: whatever does not fit verifies nothing, and one bad
// claim must not fail a whole listing.
bool Signable::verify_signature(std::span<const std::uint8_t> channel_public_key,
                                std::span<const std::uint8_t> digest) const {
  // Checked before parsing the key, so a missing or legacy-sized signature costs no key parse.
  if (!signature || signature->size() != SIGNATURE_SIZE) return false;
  const auto key = parse_channel_key(channel_public_key);
  return key && verify_signature(*key, digest);
}

bool Signable::verify_signature(const crypto::PublicKey& channel_key, std::span<const std::uint8_t> digest) const {
  if (!signature || signature->size() != SIGNATURE_SIZE) return false;
  return channel_key.verify(*signature, digest);
}

bool Signable::is_signed_by(const ClaimHash& channel_hash, std::span<const std::uint8_t> channel_public_key,
                            std::span<const std::uint8_t> first_input_id,
                            std::span<const std::uint8_t> address_bytes) const {
  // The cheap checks come first, so a claim of another channel never pays for parsing the key.
  if (!signature || signature->size() != SIGNATURE_SIZE || signing_channel_hash != channel_hash) return false;
  const auto key = parse_channel_key(channel_public_key);
  return key && is_signed_by(channel_hash, *key, first_input_id, address_bytes);
}

bool Signable::is_signed_by(const ClaimHash& channel_hash, const crypto::PublicKey& channel_key,
                            std::span<const std::uint8_t> first_input_id,
                            std::span<const std::uint8_t> address_bytes) const {
  if (!signature || !signing_channel_hash || *signing_channel_hash != channel_hash) return false;
  // For legacy claims the signed bytes are the stored unsigned_payload; for all others the message
  // is serialised again, so it must come out byte for byte as it was signed.
  const auto digest = unsigned_payload ? legacy_signature_digest(address_bytes) : signature_digest(first_input_id);
  return verify_signature(channel_key, digest);
}

std::vector<std::uint8_t> channel_public_key_bytes(std::span<const std::uint8_t> stored) {
  // A 33-byte key is copied as it is, and PublicKey::from_compressed checks it later; any other
  // length goes to the DER parser, which throws error::ValueError for what it cannot read.
  if (stored.size() == 33) return {stored.begin(), stored.end()};
  return crypto::secp256k1_point_from_spki(stored);
}

std::string sign_data(const crypto::PrivateKey& channel_key, const ClaimHash& channel_hash, std::string_view data,
                      std::string_view timestamp) {
  utils::Sha256Hasher hasher;
  // The order is timestamp, channel hash, data, unlike the claim digest; the 64-byte compact
  // signature becomes 128 hex digits.
  hasher.update(timestamp).update(channel_hash).update(data);
  const auto signature = channel_key.sign_compact(hasher.digest());
  return utils::hex_encode(signature);
}

}  // namespace vorn::schema
