#include "crypto/der.h"

#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "error/errors.h"

namespace vorn::crypto {

namespace {

// An EC SubjectPublicKeyInfo is under 200 bytes even with explicit curve parameters.
constexpr std::size_t kMaxDer = 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};

struct DecodedKey {
  std::vector<std::uint8_t> point;  // compressed; empty when the bytes are no EC key
  std::string curve;                // OpenSSL's name of the curve; empty when it has none
};

DecodedKey decode(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > kMaxDer) return {};
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "SubjectPublicKeyInfo", "EC", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder) return {};
  const unsigned char* cursor = der.data();
  std::size_t left = der.size();
  const int decoded = OSSL_DECODER_from_data(decoder.get(), &cursor, &left);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // Trailing bytes mean this was not one structure.
  if (!decoded || !key || left != 0) return {};
  std::size_t length = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) ||
      length == 0 || length > 256)
    return {};
  std::vector<std::uint8_t> point(length);
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                       &length))
    return {};
  point.resize(length);
  // OpenSSL also names explicit curve parameters that match a known curve; others have no name.
  char curve[64] = {};
  std::size_t curve_length = 0;
  if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_length))
    curve_length = 0;
  // SEC 1 uncompressed form 04 || x || y becomes 02 or 03 (the parity of y) || x.
  if (point.size() % 2 == 1 && point[0] == 0x04) {
    const std::size_t coordinate = point.size() / 2;
    const std::uint8_t prefix = (point.back() & 1) ? 0x03 : 0x02;
    point.resize(1 + coordinate);
    point[0] = prefix;
  }
  if (point[0] != 0x02 && point[0] != 0x03) return {};
  return {std::move(point), std::string(curve, curve_length)};
}

}  // namespace

std::vector<std::uint8_t> compressed_point_from_spki(std::span<const std::uint8_t> der) {
  auto key = decode(der);
  // Failed attempts leave entries on the thread's OpenSSL error queue.
  ERR_clear_error();
  if (key.point.empty()) throw error::ValueError("Not a DER-encoded EC public key");
  return std::move(key.point);
}

std::vector<std::uint8_t> secp256k1_point_from_spki(std::span<const std::uint8_t> der) {
  auto key = decode(der);
  ERR_clear_error();
  if (key.point.empty()) throw error::ValueError("Not a DER-encoded EC public key");
  if (key.curve != "secp256k1") throw error::ValueError("Not a secp256k1 public key");
  return std::move(key.point);
}

}  // namespace vorn::crypto
