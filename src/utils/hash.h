/*
 * Declares the one-shot digest functions and the streaming Hasher template, each over OpenSSL's
 * EVP interface. A Hasher holds a detail::DigestContext that owns one EVP context; copying a
 * Hasher copies its partial state.
 */
#pragma once
// SHA-384 (blob hashes, identifiers), SHA-256, SHA-512 and RIPEMD-160 over OpenSSL 3 EVP.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The forward declaration keeps OpenSSL headers out of everyone who includes this file.
struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vorn::utils {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Ripemd160Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha384Digest sha384(std::span<const std::uint8_t> data);
Sha384Digest sha384(std::string_view data);
Sha512Digest sha512(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::string_view data);
Ripemd160Digest ripemd160(std::span<const std::uint8_t> data);
Ripemd160Digest ripemd160(std::string_view data);

namespace detail {
// One EVP digest context. Failures of OpenSSL throw error::RuntimeError.
class DigestContext {
 public:
  enum class Algorithm { sha256, sha384, sha512, ripemd160 };
  explicit DigestContext(Algorithm algorithm);
  // Copies duplicate the in-progress state, so the same prefix can be hashed once and finished two
  // ways.
  DigestContext(const DigestContext& other);
  DigestContext& operator=(const DigestContext& other);
  // A moved-from context throws on update() and peek().
  DigestContext(DigestContext&& other) noexcept;
  DigestContext& operator=(DigestContext&& other) noexcept;
  ~DigestContext();

  void update(const void* data, std::size_t size);
  // Digest of everything so far; the context can go on being updated.
  void peek(std::uint8_t* out, std::size_t size) const;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};
}  // namespace detail

// Streaming hashers: update() any number of times, digest() whenever.
template <typename Digest, detail::DigestContext::Algorithm A>
class Hasher {
 public:
  // Each Hasher fixes its algorithm through the template argument, so the digest array size always
  // matches A.
  Hasher() : context_(A) {}
  Hasher& update(std::span<const std::uint8_t> data) {
    context_.update(data.data(), data.size());
    return *this;
  }
  Hasher& update(std::string_view data) {
    context_.update(data.data(), data.size());
    return *this;
  }
  // Reads a digest without ending the stream, so it can be called between updates.
  Digest digest() const {
    Digest out;
    context_.peek(out.data(), out.size());
    return out;
  }
  std::string hexdigest() const;

 private:
  detail::DigestContext context_;
};

using Sha256Hasher = Hasher<Sha256Digest, detail::DigestContext::Algorithm::sha256>;
using Sha384Hasher = Hasher<Sha384Digest, detail::DigestContext::Algorithm::sha384>;
using Sha512Hasher = Hasher<Sha512Digest, detail::DigestContext::Algorithm::sha512>;

// These declarations keep hexdigest() from being instantiated in every including file; it is
// defined in hash.cpp.
extern template class Hasher<Sha256Digest, detail::DigestContext::Algorithm::sha256>;
extern template class Hasher<Sha384Digest, detail::DigestContext::Algorithm::sha384>;
extern template class Hasher<Sha512Digest, detail::DigestContext::Algorithm::sha512>;

}  // namespace vorn::utils
