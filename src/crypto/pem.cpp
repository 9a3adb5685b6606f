// PEM reading and writing of private keys; kept apart so OpenSSL's decoder headers
// stay out of the key arithmetic.
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/keys.h"
#include "error/errors.h"

namespace vorn::crypto {

namespace {

// Real keys are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPemText = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct BnClearFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};

// The secp256k1 secret of a DER private key in the given structure ("type-specific"
// is SEC 1 for EC keys, "PrivateKeyInfo" is PKCS #8); false if it is not one.
bool decode_secret(const unsigned char* der, std::size_t size, const char* structure, SecretArray<32>& secret) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return false;
  const unsigned char* cursor = der;
  std::size_t left = size;
  const int decoded = OSSL_DECODER_from_data(decoder.get(), &cursor, &left);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  if (!decoded || !key) return false;

  char group[32] = {};
  std::size_t group_length = 0;
  if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) ||
      std::string_view(group, group_length) != "secp256k1")
    return false;
  BIGNUM* raw_bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_bn)) return false;
  std::unique_ptr<BIGNUM, BnClearFree> bn(raw_bn);
  return BN_bn2binpad(bn.get(), secret.data(), static_cast<int>(secret.size())) == static_cast<int>(secret.size());
}

}  // namespace

PrivateKey PrivateKey::from_pem(const Network& ledger, std::string_view pem_text) {
  if (pem_text.size() > kMaxPemText) throw error::ValueError("PEM text too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!bio) throw error::RuntimeError("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_size = 0;
  const bool read = PEM_read_bio(bio.get(), &name, &header, &der, &der_size) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  SecretArray<32> secret;
  const bool found = read && der_size > 0 &&
                     (decode_secret(der, static_cast<std::size_t>(der_size), "type-specific", secret) ||
                      decode_secret(der, static_cast<std::size_t>(der_size), "PrivateKeyInfo", secret));
  if (der) OPENSSL_clear_free(der, static_cast<std::size_t>(der_size));
  // Failed attempts leave entries on the thread's OpenSSL error queue.
  ERR_clear_error();
  if (!found) throw error::ValueError("invalid PEM private key");
  return from_bytes(ledger, secret.span());
}

std::string PrivateKey::to_pem() const {
  // SEC 1 ECPrivateKey: version 1, the secret, the named curve secp256k1 and the
  // uncompressed public key; the layout is fixed for a 32-byte secret.
  static constexpr std::uint8_t kHead[] = {0x30, 0x74, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr std::uint8_t kMiddle[] = {0xa0, 0x07, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00,
                                             0x0a, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};
  SecretArray<sizeof kHead + 32 + sizeof kMiddle + 64> der;
  std::uint8_t* out = std::copy(std::begin(kHead), std::end(kHead), der.data());
  const auto secret = private_key_bytes();
  out = std::copy(secret.begin(), secret.end(), out);
  out = std::copy(std::begin(kMiddle), std::end(kMiddle), out);
  const auto point = ec_point();
  out = std::copy(point.x.begin(), point.x.end(), out);
  std::copy(point.y.begin(), point.y.end(), out);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der.data(), static_cast<long>(der.size())) <= 0)
    throw error::RuntimeError("PEM encoding failed");
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  std::string pem(text, static_cast<std::size_t>(length));
  OPENSSL_cleanse(text, static_cast<std::size_t>(length));
  return pem;
}

}  // namespace vorn::crypto
