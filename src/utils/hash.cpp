/*
 * Computes SHA-256, SHA-384, SHA-512 and RIPEMD-160 through OpenSSL EVP. The one-shot functions
 * use EVP_Digest directly. Streaming Hashers wrap a DigestContext, which owns one EVP_MD_CTX, and
 * read digests from a finalised copy, so hashing can continue afterwards. Both paths share the
 * cached algorithm lookups, and any OpenSSL failure becomes error::RuntimeError.
 */
#include "utils/hash.h"

#include <utility>

#include <openssl/evp.h>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::utils {

namespace {
// Fetched once: an implicit fetch on every digest costs more than hashing a blob header.
const EVP_MD* algorithm_md(detail::DigestContext::Algorithm algorithm) {
  using Algorithm = detail::DigestContext::Algorithm;
  // Function-local statics are initialised once and thread-safely. If a fetch returns null, for
  // example because the provider lacks RIPEMD160, it stays null and every later call for that
  // algorithm throws at the check below.
  static const EVP_MD* sha256_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha384_md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* sha512_md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  static const EVP_MD* ripemd160_md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  const EVP_MD* md = nullptr;
  switch (algorithm) {
    case Algorithm::sha256: md = sha256_md; break;
    case Algorithm::sha384: md = sha384_md; break;
    case Algorithm::sha512: md = sha512_md; break;
    case Algorithm::ripemd160: md = ripemd160_md; break;
  }
  if (!md) throw error::RuntimeError("digest algorithm unavailable");
  return md;
}

// EVP calls report success with exactly 1, so any other value, including 0 and negatives, throws
// with the call's name.
void check(int ok, const char* what) {
  if (ok != 1) throw error::RuntimeError(std::string("OpenSSL digest failure: ") + what);
}

template <typename Digest>
Digest one_shot(detail::DigestContext::Algorithm algorithm, const void* data, std::size_t size) {
  Digest out;
  unsigned int length = 0;
  // A null engine argument means the default implementation. The reported length is then checked
  // against the array size, so a digest type paired with the wrong algorithm fails instead of
  // leaving bytes unset.
  check(EVP_Digest(data, size, out.data(), &length, algorithm_md(algorithm), nullptr), "EVP_Digest");
  if (length != out.size()) throw error::RuntimeError("OpenSSL digest failure: unexpected length");
  return out;
}
}  // namespace

namespace detail {

// A throwing constructor never runs the destructor, so the new context must be freed here before
// throwing on an init failure.
DigestContext::DigestContext(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw error::RuntimeError("OpenSSL digest failure: EVP_MD_CTX_new");
  if (EVP_DigestInit_ex2(ctx_, algorithm_md(algorithm), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw error::RuntimeError("OpenSSL digest failure: EVP_DigestInit_ex2");
  }
}

// Copies the whole in-progress state, which lets peek() finalise a duplicate. The same freeing
// rule as the main constructor applies.
DigestContext::DigestContext(const DigestContext& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw error::RuntimeError("OpenSSL digest failure: EVP_MD_CTX_new");
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw error::RuntimeError("OpenSSL digest failure: EVP_MD_CTX_copy_ex");
  }
}

DigestContext& DigestContext::operator=(const DigestContext& other) {
  // Copies into the context already owned. The self-check skips the pointless copy of a context
  // onto itself.
  if (this != &other) check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_), "EVP_MD_CTX_copy_ex");
  return *this;
}

// The source is left with a null context. Its update() and peek() then throw, and its destructor
// passes null to EVP_MD_CTX_free.
DigestContext::DigestContext(DigestContext&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
  // Swapping hands the old context to `other`, whose destructor frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx_); }

void DigestContext::update(const void* data, std::size_t size) {
  if (!ctx_) throw error::RuntimeError("digest used after move");
  check(EVP_DigestUpdate(ctx_, data, size), "EVP_DigestUpdate");
}

// EVP_DigestFinal_ex ends a context, so the digest is taken from a copy and *this stays updatable.
// For example, after update("ab") a peek gives the digest of "ab", and a further update("c") still
// gives that of "abc". `size` must equal the algorithm's digest length or this throws.
void DigestContext::peek(std::uint8_t* out, std::size_t size) const {
  if (!ctx_) throw error::RuntimeError("digest used after move");
  DigestContext copy(*this);
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(copy.ctx_, out, &length), "EVP_DigestFinal_ex");
  if (length != size) throw error::RuntimeError("OpenSSL digest failure: unexpected length");
}

}  // namespace detail

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  return one_shot<Sha256Digest>(detail::DigestContext::Algorithm::sha256, data.data(), data.size());
}
Sha256Digest sha256(std::string_view data) {
  return one_shot<Sha256Digest>(detail::DigestContext::Algorithm::sha256, data.data(), data.size());
}
Sha384Digest sha384(std::span<const std::uint8_t> data) {
  return one_shot<Sha384Digest>(detail::DigestContext::Algorithm::sha384, data.data(), data.size());
}
Sha384Digest sha384(std::string_view data) {
  return one_shot<Sha384Digest>(detail::DigestContext::Algorithm::sha384, data.data(), data.size());
}

Sha512Digest sha512(std::span<const std::uint8_t> data) {
  return one_shot<Sha512Digest>(detail::DigestContext::Algorithm::sha512, data.data(), data.size());
}
Sha512Digest sha512(std::string_view data) {
  return one_shot<Sha512Digest>(detail::DigestContext::Algorithm::sha512, data.data(), data.size());
}
Ripemd160Digest ripemd160(std::span<const std::uint8_t> data) {
  return one_shot<Ripemd160Digest>(detail::DigestContext::Algorithm::ripemd160, data.data(), data.size());
}
Ripemd160Digest ripemd160(std::string_view data) {
  return one_shot<Ripemd160Digest>(detail::DigestContext::Algorithm::ripemd160, data.data(), data.size());
}

// Defined here rather than in the header so that hex.h stays out of hash.h.
template <typename Digest, detail::DigestContext::Algorithm A>
std::string Hasher<Digest, A>::hexdigest() const {
  return hex_encode(digest());
}

// Only these three instantiations exist, so hexdigest() links only for the three Hasher aliases.
template class Hasher<Sha256Digest, detail::DigestContext::Algorithm::sha256>;
template class Hasher<Sha384Digest, detail::DigestContext::Algorithm::sha384>;
template class Hasher<Sha512Digest, detail::DigestContext::Algorithm::sha512>;

}  // namespace vorn::utils
