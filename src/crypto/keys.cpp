/*
 * Implements BIP-32 keys on libsecp256k1. PublicKey and PrivateKey are handles to a shared const
 * Impl, so copies share one key and its lazily computed values. Constructors check sizes, ranges
 * and the curve point or scalar before building an Impl. Child derivation runs HMAC-SHA512 keyed
 * by the chain code over key data and n. It then tweaks the point or secret and keeps the parent
 * handle for the parent fingerprint. A private key builds its public key on first request and
 * links it to the parent's public key. Each curve call uses one process-wide randomised context.
 */
#include "crypto/keys.h"

#include <algorithm>
#include <mutex>

#include <secp256k1.h>

#include "crypto/address.h"
#include "crypto/base58.h"
#include "error/errors.h"
#include "utils/random.h"

namespace vorn::crypto {

namespace {

// One context for the process: making and randomising one costs far more than any
// operation, and randomising it blinds signing against timing side channels.
const secp256k1_context* context() {
  // The lambda runs once, with thread-safe static initialisation; if it throws, the next call
  // tries again. The random seed is wiped whether or not randomisation succeeds.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (!created) throw error::RuntimeError("secp256k1 context creation failed");
    auto seed = utils::random_bytes(32);
    const int ok = secp256k1_context_randomize(created, seed.data());
    secure_wipe(seed.data(), seed.size());
    if (!ok) {
      secp256k1_context_destroy(created);
      throw error::RuntimeError("secp256k1 context randomisation failed");
    }
    return created;
  }();
  return ctx;
}

// The largest value a 32-bit child number can take, held as int64 so negative and oversized inputs
// can be told apart before casting.
constexpr std::int64_t kMaxChildNumber = 0xffffffffLL;

// Wipes a local buffer however the scope is left.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& value) : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // Wipes size() elements times the element size in bytes, so it covers arrays of any element
  // type.
  ~WipeOnExit() { secure_wipe(value_.data(), value_.size() * sizeof(value_[0])); }

 private:
  T& value_;
};

// Shared range checks that make the later casts of n to uint32 and depth to uint8 exact.
void check_common(std::span<const std::uint8_t> chain_code, std::int64_t n, std::int64_t depth) {
  if (chain_code.size() != 32) throw error::ValueError("invalid chain code");
  if (n < 0 || n > kMaxChildNumber) throw error::ValueError("invalid child number");
  if (depth < 0 || depth > 255) throw error::ValueError("invalid depth");
}

// Big-endian, as BIP-32 serialises child numbers: 0x8000002C is written as 80 00 00 2C.
void put_be32(std::uint8_t* out, std::uint32_t n) {
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
}

std::uint32_t get_be32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | in[3];
}

// The 78-byte layout shared by both kinds; the last 33 bytes are filled by the caller.
void put_extended_header(std::uint8_t* out, const std::array<std::uint8_t, 4>& version, std::uint8_t depth,
                         const Fingerprint& parent_fingerprint, std::uint32_t n,
                         std::span<const std::uint8_t, 32> chain_code) {
  // Layout: version at 0–3, depth at 4, parent fingerprint at 5–8, child number at 9–12, chain
  // code at 13–44, key data at 45–77.
  std::copy(version.begin(), version.end(), out);
  out[4] = depth;
  std::copy(parent_fingerprint.begin(), parent_fingerprint.end(), out + 5);
  put_be32(out + 9, n);
  std::copy(chain_code.begin(), chain_code.end(), out + 13);
}

}  // namespace

// ---- PublicKey ----

struct PublicKey::Impl {
  // Empty for keys made without a network; address() and extended_key() then throw.
  std::optional<Network> ledger;
  secp256k1_pubkey point;
  // Filled once in the constructor, so pubkey_bytes() never calls into the library.
  CompressedPubkey compressed;
  ChainCode chain_code;
  std::uint32_t n;
  std::uint8_t depth;
  // Holding the parent handle keeps the whole ancestor chain alive, which parent_fingerprint()
  // relies on.
  std::optional<PublicKey> parent;

  // Computed on first use: a key parsed only to check a signature never needs it.
  mutable std::once_flag identifier_once;
  mutable Hash160 identifier;

  // The address is built under a mutex rather than call_once, so a throwing conversion leaves it
  // unset for a later retry.
  mutable std::mutex address_mutex;
  mutable std::optional<std::string> address;

  Impl(std::optional<Network> ledger_, const secp256k1_pubkey& point_, std::span<const std::uint8_t, 32> chain_code_,
       std::uint32_t n_, std::uint8_t depth_, const PublicKey* parent_)
      : ledger(ledger_), point(point_), n(n_), depth(depth_) {
    std::copy(chain_code_.begin(), chain_code_.end(), chain_code.begin());
    if (parent_) parent = *parent_;
    std::size_t length = compressed.size();
    // Fails only if the library cannot write 33 bytes. A point that has already been parsed or
    // derived always serialises.
    if (!secp256k1_ec_pubkey_serialize(context(), compressed.data(), &length, &point, SECP256K1_EC_COMPRESSED) ||
        length != compressed.size())
      throw error::RuntimeError("secp256k1 public key serialisation failed");
  }
};

PublicKey::PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

PublicKey::PublicKey(std::optional<Network> ledger, std::span<const std::uint8_t> pubkey,
                     std::span<const std::uint8_t> chain_code, std::int64_t n, std::int64_t depth,
                     const PublicKey* parent) {
  check_common(chain_code, n, depth);
  if (pubkey.size() != 33) throw error::ValueError("pubkey must be 33 bytes");
  // The explicit prefix check gives its own error; secp256k1_ec_pubkey_parse then rejects an x
  // with no point on the curve.
  if (pubkey[0] != 2 && pubkey[0] != 3) throw error::ValueError("invalid pubkey prefix byte");
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(context(), &point, pubkey.data(), pubkey.size()))
    throw error::ValueError("pubkey is not a point on the curve");
  impl_ = std::make_shared<const Impl>(ledger, point, chain_code.first<32>(), static_cast<std::uint32_t>(n),
                                       static_cast<std::uint8_t>(depth), parent);
}

// The zero chain code makes derivation from such a key well defined but not tied to any real
// BIP-32 tree.
PublicKey PublicKey::from_compressed(std::span<const std::uint8_t> pubkey, std::optional<Network> ledger) {
  const ChainCode zero{};
  return PublicKey(ledger, pubkey, zero, 0, 0);
}

const std::optional<Network>& PublicKey::ledger() const { return impl_->ledger; }
const ChainCode& PublicKey::chain_code() const { return impl_->chain_code; }
std::uint32_t PublicKey::n() const { return impl_->n; }
std::uint8_t PublicKey::depth() const { return impl_->depth; }
std::optional<PublicKey> PublicKey::parent() const { return impl_->parent; }
const CompressedPubkey& PublicKey::pubkey_bytes() const { return impl_->compressed; }
const Hash160& PublicKey::identifier() const {
  // call_once runs the hash once per Impl, even when several threads ask at once; the const Impl
  // is written only through its mutable member.
  std::call_once(impl_->identifier_once, [this] { impl_->identifier = hash160(impl_->compressed); });
  return impl_->identifier;
}

EcPoint PublicKey::ec_point() const {
  std::array<std::uint8_t, 65> uncompressed;
  std::size_t length = uncompressed.size();
  if (!secp256k1_ec_pubkey_serialize(context(), uncompressed.data(), &length, &impl_->point,
                                     SECP256K1_EC_UNCOMPRESSED) ||
      length != uncompressed.size())
    throw error::RuntimeError("secp256k1 public key serialisation failed");
  EcPoint point;
  // The uncompressed form is 04, then x at bytes 1–32, then y at bytes 33–64.
  std::copy_n(uncompressed.begin() + 1, 32, point.x.begin());
  std::copy_n(uncompressed.begin() + 33, 32, point.y.begin());
  return point;
}

const std::string& PublicKey::address() const {
  if (!impl_->ledger) throw error::ValueError("public key has no ledger");
  std::lock_guard lock(impl_->address_mutex);
  // Computed under the lock, so later callers get the cached string by reference for the key's
  // lifetime.
  if (!impl_->address) impl_->address = public_key_to_address(*impl_->ledger, impl_->compressed);
  return *impl_->address;
}

Fingerprint PublicKey::fingerprint() const {
  Fingerprint out;
  // The fingerprint is the first four bytes of hash160 of the compressed key.
  std::copy_n(identifier().begin(), 4, out.begin());
  return out;
}

Fingerprint PublicKey::parent_fingerprint() const {
  // A root or parsed key has no parent, so it reports four zero bytes, as the extended key form
  // expects.
  return impl_->parent ? impl_->parent->fingerprint() : Fingerprint{};
}

PublicKey PublicKey::child(std::int64_t n) const {
  // Hardened children need the secret, so a public key accepts only n below 2^31.
  if (n < 0 || n >= PrivateKey::HARDENED) throw error::ValueError("invalid BIP32 public key child number");
  if (impl_->depth == 255) throw error::ValueError("invalid depth");
  // Data is the 33-byte compressed key followed by n in big-endian: 37 bytes. Example: n = 5
  // appends 00 00 00 05.
  std::array<std::uint8_t, 37> data;
  std::copy(impl_->compressed.begin(), impl_->compressed.end(), data.begin());
  put_be32(data.data() + 33, static_cast<std::uint32_t>(n));
  // The first 32 bytes of the HMAC are the tweak and the last 32 become the child's chain code.
  const auto i = hmac_sha512(impl_->chain_code, data);
  // point + tweak*G. The multiple of G from libsecp256k1's table plus one addition costs about
  // half of tweak_add's general multiplication, and synchronisation derives many addresses.
  // A tweak that is 0 or not below the order goes to tweak_add, which decides it as before.
  secp256k1_pubkey point;
  secp256k1_pubkey tweak_point;
  const secp256k1_pubkey* const terms[] = {&impl_->point, &tweak_point};
  // secp256k1_ec_pubkey_create fails when the tweak is 0 or not below the order, and combine fails
  // when the sum is the point at infinity; either failure falls back.
  if (!secp256k1_ec_pubkey_create(context(), &tweak_point, i.data()) ||
      !secp256k1_ec_pubkey_combine(context(), &point, terms, 2)) {
    point = impl_->point;
    // tweak_add starts again from the parent point, because combine may have left point unset.
    if (!secp256k1_ec_pubkey_tweak_add(context(), &point, i.data()))
      throw error::ValueError("BIP32 derivation gave an invalid key");
  }
  // The child is built through the private constructor, which skips re-parsing; the parent pointer
  // is copied into the Impl, sharing this key's Impl.
  return PublicKey(std::make_shared<const Impl>(impl_->ledger, point, std::span(i).subspan<32, 32>(),
                                                static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(impl_->depth + 1),
                                                this));
}

std::array<std::uint8_t, 78> PublicKey::extended_key() const {
  if (!impl_->ledger) throw error::ValueError("public key has no ledger");
  std::array<std::uint8_t, 78> out;
  put_extended_header(out.data(), impl_->ledger->extended_public_key_prefix, impl_->depth, parent_fingerprint(),
                      impl_->n, impl_->chain_code);
  // The public key takes bytes 45–77 whole, its 02 or 03 prefix filling byte 45.
  std::copy(impl_->compressed.begin(), impl_->compressed.end(), out.begin() + 45);
  return out;
}

std::string PublicKey::extended_key_string() const { return Base58::encode_check(extended_key()); }

bool PublicKey::verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> digest) const {
  if (signature.size() != 64) throw error::ValueError("Signature must be 64 bytes long.");
  if (digest.size() != 32) throw error::ValueError("Digest must be 32 bytes long.");
  secp256k1_ecdsa_signature parsed;
  // Compact parsing fails when r or s overflows the curve order; that is a false result, not an
  // error.
  if (!secp256k1_ecdsa_signature_parse_compact(context(), &parsed, signature.data())) return false;
  // Signers that predate low-S rules still produce valid signatures.
  secp256k1_ecdsa_signature_normalize(context(), &parsed, &parsed);
  // Verification uses the stored point, so no key parsing happens per call.
  return secp256k1_ecdsa_verify(context(), &parsed, digest.data(), &impl_->point) == 1;
}

// ---- PrivateKey ----

struct PrivateKey::Impl {
  Network ledger;
  // The 32-byte big-endian scalar, checked by secp256k1_ec_seckey_verify before it is stored.
  SecretArray<32> secret;
  SecretArray<32> chain_code;
  std::uint32_t n = 0;
  std::uint8_t depth = 0;
  std::optional<PrivateKey> parent;

  // Guards the lazily built public key; public_key() holds it while it locks each ancestor's own
  // mutex in turn.
  mutable std::mutex public_key_mutex;
  mutable std::optional<PublicKey> public_key;

  explicit Impl(const Network& ledger_) : ledger(ledger_) {}
};

PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

PrivateKey::PrivateKey(const Network& ledger, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> chain_code, std::int64_t n, std::int64_t depth,
                       const PrivateKey* parent) {
  check_common(chain_code, n, depth);
  if (secret.size() != 32) throw error::ValueError("private key must be 32 bytes");
  // Rejects a zero secret or one not below the curve order before anything is stored.
  if (!secp256k1_ec_seckey_verify(context(), secret.data())) throw error::ValueError("invalid private key");
  // Built mutable, filled in, then stored as a pointer to const, so no Impl changes after
  // construction.
  auto impl = std::make_shared<Impl>(ledger);
  std::copy(secret.begin(), secret.end(), impl->secret.data());
  std::copy(chain_code.begin(), chain_code.end(), impl->chain_code.data());
  impl->n = static_cast<std::uint32_t>(n);
  impl->depth = static_cast<std::uint8_t>(depth);
  if (parent) impl->parent = *parent;
  impl_ = std::move(impl);
}

PrivateKey PrivateKey::from_seed(const Network& ledger, std::span<const std::uint8_t> seed) {
  // The fixed BIP-32 HMAC key: the left 32 bytes become the master secret, the right 32 the chain
  // code. A left half that is no valid scalar makes the constructor throw.
  auto i = hmac_sha512("Bitcoin seed", seed);
  // The HMAC output holds the master secret, so it is wiped on return and on throw.
  WipeOnExit wipe(i);
  return PrivateKey(ledger, std::span(i).first<32>(), std::span(i).last<32>(), 0, 0);
}

PrivateKey PrivateKey::from_bytes(const Network& ledger, std::span<const std::uint8_t> secret) {
  const ChainCode zero{};
  return PrivateKey(ledger, secret, zero, 0, 0);
}

const Network& PrivateKey::ledger() const { return impl_->ledger; }
std::span<const std::uint8_t, 32> PrivateKey::chain_code() const { return impl_->chain_code.span(); }
std::uint32_t PrivateKey::n() const { return impl_->n; }
std::uint8_t PrivateKey::depth() const { return impl_->depth; }
std::optional<PrivateKey> PrivateKey::parent() const { return impl_->parent; }
// Returns a SecretArray by value, so the caller gets its own copy of the secret.
SecretArray<32> PrivateKey::private_key_bytes() const { return impl_->secret; }

const PublicKey& PrivateKey::public_key() const {
  std::lock_guard lock(impl_->public_key_mutex);
  if (!impl_->public_key) {
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_create(context(), &point, impl_->secret.data()))
      throw error::RuntimeError("secp256k1 public key creation failed");
    std::optional<PublicKey> parent_public;
    // Recurses up the private parent chain. Each ancestor builds and caches its public key first,
    // so the whole public chain matches the private one.
    if (impl_->parent) parent_public = impl_->parent->public_key();
    // The public key gets the same ledger, chain code, n and depth, so its extended form matches
    // the private key's apart from version and key data.
    impl_->public_key = PublicKey(std::make_shared<const PublicKey::Impl>(
        impl_->ledger, point, impl_->chain_code.span(), impl_->n, impl_->depth,
        parent_public ? &*parent_public : nullptr));
  }
  return *impl_->public_key;
}

PrivateKey PrivateKey::child(std::int64_t n) const {
  if (n < 0 || n > kMaxChildNumber) throw error::ValueError("invalid BIP32 private key child number");
  if (impl_->depth == 255) throw error::ValueError("invalid depth");
  SecretArray<37> data;
  // A hardened child hashes 00 followed by the 32-byte secret. This also fills 33 bytes, so n
  // lands at byte 33 in both branches.
  if (n >= HARDENED) {
    data[0] = 0;
    std::copy(impl_->secret.begin(), impl_->secret.end(), data.data() + 1);
  } else {
    // A non-hardened child hashes the compressed public key, which a public key can derive the
    // same child from.
    const auto& pubkey = public_key().pubkey_bytes();
    std::copy(pubkey.begin(), pubkey.end(), data.data());
  }
  put_be32(data.data() + 33, static_cast<std::uint32_t>(n));
  auto i = hmac_sha512(impl_->chain_code.span(), data.span());
  WipeOnExit wipe(i);

  auto impl = std::make_shared<Impl>(impl_->ledger);
  impl->secret = impl_->secret;
  // Sets the child secret to the parent secret plus the HMAC's left half, mod the order. It fails
  // if that half is not below the order or the sum is zero.
  if (!secp256k1_ec_seckey_tweak_add(context(), impl->secret.data(), i.data()))
    throw error::ValueError("BIP32 derivation gave an invalid key");
  std::copy(i.begin() + 32, i.end(), impl->chain_code.data());
  impl->n = static_cast<std::uint32_t>(n);
  impl->depth = static_cast<std::uint8_t>(impl_->depth + 1);
  // Keeps this key as parent, so the child's parent_fingerprint() comes from it.
  impl->parent = *this;
  return PrivateKey(std::shared_ptr<const Impl>(std::move(impl)));
}

SecretArray<78> PrivateKey::extended_key() const {
  SecretArray<78> out;
  put_extended_header(out.data(), impl_->ledger.extended_private_key_prefix, impl_->depth, parent_fingerprint(),
                      impl_->n, impl_->chain_code.span());
  // Private key data is 00 followed by the secret, filling the same 33 bytes a public key would.
  out[45] = 0;
  std::copy(impl_->secret.begin(), impl_->secret.end(), out.data() + 46);
  return out;
}

// encode_check appends a four-byte checksum before Base58 encoding.
std::string PrivateKey::extended_key_string() const { return Base58::encode_check(extended_key().span()); }

std::vector<std::uint8_t> PrivateKey::sign(std::span<const std::uint8_t> data) const {
  // Signs the double SHA-256 of data, unlike sign_compact, which takes an already hashed 32-byte
  // digest.
  const auto digest = double_sha256(data);
  secp256k1_ecdsa_signature signature;
  // Null nonce function: RFC 6979 deterministic nonces; the result is low-S.
  if (!secp256k1_ecdsa_sign(context(), &signature, digest.data(), impl_->secret.data(), nullptr, nullptr))
    throw error::ValueError("The private key was invalid.");
  // 72 bytes is the largest DER ECDSA signature on secp256k1; the vector is then cut to the
  // written length.
  std::vector<std::uint8_t> der(72);
  std::size_t length = der.size();
  if (!secp256k1_ecdsa_signature_serialize_der(context(), der.data(), &length, &signature))
    throw error::RuntimeError("The signature could not be serialised.");
  der.resize(length);
  return der;
}

CompactSignature PrivateKey::sign_compact(std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) throw error::ValueError("Digest must be 32 bytes long.");
  secp256k1_ecdsa_signature signature;
  if (!secp256k1_ecdsa_sign(context(), &signature, digest.data(), impl_->secret.data(), nullptr, nullptr))
    throw error::ValueError("The private key was invalid.");
  CompactSignature out;
  // Writes r then s, each 32 bytes big-endian.
  if (!secp256k1_ecdsa_signature_serialize_compact(context(), out.data(), &signature))
    throw error::ValueError("The signature could not be compacted.");
  return out;
}

// ---- extended keys ----

std::variant<PrivateKey, PublicKey> from_extended_key(const Network& ledger, std::span<const std::uint8_t> key) {
  if (key.size() != 78) throw error::ValueError("extended key must have length 78");
  const std::uint8_t depth = key[4];
  // Bytes 5–8, the parent fingerprint, are not read; only version, depth, n, chain code and key
  // data reach the key.
  const std::uint32_t n = get_be32(key.data() + 9);
  const auto chain_code = key.subspan(13, 32);
  const auto version = key.first(4);
  // The public prefix is tried first; input matching neither prefix throws below.
  if (std::equal(version.begin(), version.end(), ledger.extended_public_key_prefix.begin()))
    return PublicKey(ledger, key.subspan(45, 33), chain_code, n, depth);
  if (std::equal(version.begin(), version.end(), ledger.extended_private_key_prefix.begin())) {
    if (key[45] != 0) throw error::ValueError("invalid extended private key prefix byte");
    // The constructors repeat the range checks; a depth byte and a uint32 n always pass them.
    return PrivateKey(ledger, key.subspan(46, 32), chain_code, n, depth);
  }
  throw error::ValueError("version bytes unrecognised");
}

std::variant<PrivateKey, PublicKey> from_extended_key_string(const Network& ledger, std::string_view text) {
  // 82 bytes (key and checksum) take at most 112 characters.
  if (text.size() > 120) throw error::ValueError("extended key must have length 78");
  SecureBytes key;
  try {
    // decode_check checks the four-byte checksum and returns the bytes without it.
    auto decoded = Base58::decode_check(text);
    // The bytes move into SecureBytes and the plain decoded buffer is wiped, so a private key does
    // not outlive this call in plain memory.
    key.assign(decoded.begin(), decoded.end());
    secure_wipe(decoded.data(), decoded.size());
  } catch (const error::Base58Error& e) {
    // The text may be a private key: keep it out of the message.
    if (std::string_view(e.message()).starts_with("invalid base 58 checksum"))
      throw error::Base58Error("invalid base 58 checksum for extended key");
    // Base58 errors other than a checksum mismatch are rethrown unchanged.
    throw;
  }
  // The decoded length is not checked here; from_extended_key rejects any length but 78.
  return from_extended_key(ledger, key);
}

}  // namespace vorn::crypto
