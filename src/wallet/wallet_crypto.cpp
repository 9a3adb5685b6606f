/*
 * Implements the field cipher and the packed-wallet cipher on OpenSSL's AES-256-CBC, with scrypt
 * deriving the packed form's key and zlib compressing its contents. aes_cbc is the one cipher
 * routine, and field_key or scrypt_key supplies its key. A PaddingError it throws on decryption
 * becomes error::InvalidPasswordError in each public decryptor. pack_wallet runs compact JSON
 * through zlib_compress and better_aes_encrypt. unpack_wallet reverses this with
 * better_aes_decrypt, a size-capped zlib_decompress and a JSON parse, and several intermediate
 * plaintext buffers are wiped or held in secure containers.
 */
#include "wallet/wallet_crypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "error/errors.h"
#include "utils/base64.h"
#include "utils/compact_json.h"
#include "utils/random.h"

namespace vorn::wallet {

namespace {

// AES block size, which is also the length of the vector; the packed form uses that vector as its
// scrypt salt.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeySize = 32;
// Bound of 256 MiB on scrypt's 128·N·r table; scrypt_parameters_allowed enforces it, and
// scrypt_key passes twice this as OpenSSL's memory limit.
constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{256} << 20;

using Key = crypto::SecretArray<kKeySize>;

// Thrown only by aes_cbc when the final decryption step fails, so callers can tell a wrong key
// apart from other failures.
struct PaddingError {};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// AES-256-CBC with PKCS #7 padding; throws PaddingError when decrypting finds bad padding.
crypto::SecureBytes aes_cbc(bool encrypt, const Key& key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> data) {
  // The unique_ptr frees the context on every path, including the throws below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    throw error::RuntimeError("Cannot set up AES.");
  // One block of slack is added because encryption pads by up to a full block, so 32 bytes in give
  // 48 out; decryption never yields more than it takes in.
  crypto::SecureBytes out(data.size() + kBlock);
  int written = 0;
  int last = 0;
  // EVP_CipherUpdate takes an int length, so the input plus its padding block must fit in an int.
  if (data.size() > static_cast<std::size_t>(INT32_MAX - kBlock)) throw error::ValueError("Data too large to encrypt.");
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
    throw error::RuntimeError("AES failed.");
  // Decryption checks and strips the PKCS #7 padding here; under a wrong key this usually fails
  // and becomes PaddingError.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    if (!encrypt) throw PaddingError{};
    throw error::RuntimeError("AES failed.");
  }
  // Shrinks the buffer to what OpenSSL actually wrote, dropping the unused slack.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The field key is the 32-byte double SHA-256 of the password with no salt; the digest copy is
// wiped once the key holds it.
Key field_key(std::string_view password) {
  auto digest = crypto::double_sha256(password);
  Key key{std::span<const std::uint8_t, kKeySize>(digest)};
  crypto::secure_wipe(digest.data(), digest.size());
  return key;
}

// The parameters are checked again here, so no caller can make scrypt use more memory than the
// bounds allow.
Key scrypt_key(std::string_view password, std::span<const std::uint8_t> salt, const ScryptParameters& parameters) {
  if (!scrypt_parameters_allowed(parameters)) throw error::ValueError("Unsupported scrypt parameters.");
  Key key;
  // Room for scrypt's own blocks beside the N·r table the bounds allow.
  const std::uint64_t max_memory = 2 * kMaxScryptMemory;
  // Derives 32 bytes; in the packed form the salt is the same vector the cipher uses.
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), parameters.n, parameters.r,
                     parameters.p, max_memory, key.data(), kKeySize) != 1)
    throw error::RuntimeError("scrypt failed.");
  return key;
}

// What Python's bytes.decode("utf-8") accepts: no overlong forms, surrogates or values
// past U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
  // Walks one code point per step; ASCII bytes advance by one.
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t c = s[i];
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // A lead byte 110xxxxx takes one continuation byte and needs a value of at least 0x80, so C0
      // 80 (value 0) is rejected as overlong.
      extra = 1, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, value = c & 0x07;
    } else {
      // Continuation bytes in lead position, and bytes F8 to FF, are invalid.
      return false;
    }
    // Requires all continuation bytes to be present: with i at the last byte and a three-byte
    // lead, s.size() - i is 1, which is not more than 2, so the truncated sequence fails.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Shifts in six payload bits per continuation byte; E2 82 AC gives 0x2, then 0x82, then
      // 0x20AC.
      value = value << 6 | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Allows at most ten decimal digits, so the value stays under 10^10 and cannot overflow; signs and
// whitespace are refused.
std::uint64_t parse_header_number(std::span<const std::uint8_t> text) {
  if (text.empty() || text.size() > 10) throw error::ValueError("Invalid packed wallet header.");
  std::uint64_t value = 0;
  for (const std::uint8_t c : text) {
    if (c < '0' || c > '9') throw error::ValueError("Invalid packed wallet header.");
    value = value * 10 + (c - '0');
  }
  return value;
}

// When padding happens to verify under a wrong key, zlib usually fails on the garbage header;
// these messages mark that case.
bool means_wrong_key(const char* message) {
  if (!message) return false;
  std::string lower(message);
  // Lowercased so the match does not depend on the message's case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* sign : {"incorrect header check", "unknown compression method", "invalid window size"})
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

std::vector<std::uint8_t> zlib_compress(std::string_view data) {
  // compressBound leaves room for the worst case, and compress2 sets size to the bytes actually
  // written.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw error::RuntimeError("zlib compression failed.");
  out.resize(size);
  return out;
}

// zlib format (with its header); anything past the end of the stream is ignored.
crypto::SecureBytes zlib_decompress(std::span<const std::uint8_t> data, std::size_t limit) {
  // After a successful init, the guard runs inflateEnd on every exit.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw error::RuntimeError("zlib failed.");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  crypto::SecureBytes out;
  std::uint8_t buffer[16384];
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // Checked before appending, so the result never exceeds limit; with 64 MiB allowed, a stream
    // one byte longer throws.
    if (out.size() + produced > limit) {
      crypto::secure_wipe(buffer, sizeof buffer);
      throw error::ValueError("Packed wallet is too large.");
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (rc == Z_STREAM_END) break;
    // Z_OK means work remains; the buffer is reused for the next chunk.
    if (rc == Z_OK) continue;
    crypto::secure_wipe(buffer, sizeof buffer);
    // Header errors that a wrong key produces become InvalidPasswordError; other data errors fall
    // through to ValueError.
    if (rc == Z_DATA_ERROR && means_wrong_key(stream.msg)) throw error::InvalidPasswordError();
    // Z_BUF_ERROR here means no progress was possible, which happens when the input ends before
    // the stream does.
    if (rc == Z_BUF_ERROR) throw error::ValueError("Error -5 while decompressing data: incomplete or truncated stream");
    throw error::ValueError("Error " + std::to_string(rc) + " while decompressing data: " +
                            (stream.msg ? stream.msg : "unknown error"));
  }
  // Wipes the last chunk from the stack buffer.
  crypto::secure_wipe(buffer, sizeof buffer);
  return out;
}

}  // namespace

// Without a given vector, 16 random bytes are used; passing back the vector from aes_decrypt
// re-encrypts a field to the same text.
std::string aes_encrypt(std::string_view password, std::string_view text, const std::optional<InitVector>& init_vector) {
  InitVector iv;
  if (init_vector) {
    iv = *init_vector;
  } else {
    const auto random = utils::random_bytes(iv.size());
    std::copy(random.begin(), random.end(), iv.begin());
  }
  const auto ciphertext = aes_cbc(true, field_key(password), iv, bytes_of(text));
  std::vector<std::uint8_t> stored(iv.begin(), iv.end());
  stored.insert(stored.end(), ciphertext.begin(), ciphertext.end());
  return utils::base64_encode(stored);
}

DecryptedField aes_decrypt(std::string_view password, std::string_view value) {
  const auto data = utils::base64_decode(value);
  // Requires a vector, at least one ciphertext block and whole blocks only; 48 decoded bytes are a
  // vector plus two blocks.
  if (data.size() < 2 * kBlock || data.size() % kBlock != 0) throw error::ValueError("Invalid encrypted text.");
  DecryptedField out;
  std::copy_n(data.begin(), kBlock, out.init_vector.begin());
  crypto::SecureBytes plain;
  try {
    plain = aes_cbc(false, field_key(password), out.init_vector, std::span(data).subspan(kBlock));
  } catch (const PaddingError&) {
    throw error::InvalidPasswordError();
  }
  // A wrong key whose garbage still ends in valid padding is caught here, since such plaintext is
  // rarely valid UTF-8.
  if (!is_utf8(plain)) throw error::InvalidPasswordError();
  out.text.assign(plain.begin(), plain.end());
  return out;
}

bool scrypt_parameters_allowed(const ScryptParameters& parameters) {
  const auto [n, r, p] = parameters;
  // N must be a power of two from 2 to 2^20; n & (n - 1) is zero only for powers of two.
  if (n < 2 || n > (1u << 20) || (n & (n - 1)) != 0) return false;
  if (r < 1 || r > 32 || p < 1 || p > 16) return false;
  // The defaults give 128·8192·16 = 16 MiB; N = 2^20 with r = 2 is exactly 256 MiB, and r = 3 is
  // refused.
  return 128 * n * r <= kMaxScryptMemory;
}

std::string better_aes_encrypt(std::string_view password, std::span<const std::uint8_t> data,
                               const ScryptParameters& parameters) {
  // The fresh random vector serves as both scrypt's salt and the AES vector, so each packing
  // derives a new key.
  const auto iv = utils::random_bytes(kBlock);
  const auto ciphertext = aes_cbc(true, scrypt_key(password, iv, parameters), iv, data);
  // The ASCII header is "s:8192:16:1:" for the defaults; the raw vector bytes follow it.
  const std::string header = "s:" + std::to_string(parameters.n) + ":" + std::to_string(parameters.r) + ":" +
                             std::to_string(parameters.p) + ":";
  std::vector<std::uint8_t> stored(header.begin(), header.end());
  stored.insert(stored.end(), iv.begin(), iv.end());
  stored.insert(stored.end(), ciphertext.begin(), ciphertext.end());
  return utils::base64_encode(stored);
}

crypto::SecureBytes better_aes_decrypt(std::string_view password, std::string_view value) {
  const auto data = utils::base64_decode(value);
  // The tag, N, r and p end at the first four colons; the vector may hold colons itself.
  std::size_t fields[5] = {0};
  std::size_t at = 0;
  // fields[k] is the offset just past the k-th colon, and fields[0] stays 0, where the tag starts.
  for (int k = 1; k <= 4; ++k) {
    const auto colon = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), ':');
    if (colon == data.end()) throw error::ValueError("Invalid packed wallet header.");
    at = static_cast<std::size_t>(colon - data.begin()) + 1;
    fields[k] = at;
  }
  const std::span<const std::uint8_t> all(data);
  // Field k runs from fields[k] to the byte before the next colon.
  auto field = [&](int k) { return all.subspan(fields[k], fields[k + 1] - 1 - fields[k]); };
  // r and p are clamped to 32 bits, so oversized values fail scrypt_parameters_allowed instead of
  // wrapping.
  auto small = [](std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX)); };
  const ScryptParameters parameters{parse_header_number(field(1)), small(parse_header_number(field(2))),
                                    small(parse_header_number(field(3)))};
  const auto rest = all.subspan(fields[4]);
  if (rest.size() < 2 * kBlock || rest.size() % kBlock != 0) throw error::ValueError("Invalid encrypted text.");
  // Checked before any scrypt work, so a header cannot demand excessive memory.
  if (!scrypt_parameters_allowed(parameters)) throw error::ValueError("Unsupported scrypt parameters.");
  const auto iv = rest.first(kBlock);
  try {
    return aes_cbc(false, scrypt_key(password, iv, parameters), iv, rest.subspan(kBlock));
  } catch (const PaddingError&) {
    throw error::InvalidPasswordError();
  }
}

std::string wallet_json(const nlohmann::ordered_json& document) { return utils::compact_json(document, false); }

std::string pack_wallet(std::string_view password, const nlohmann::ordered_json& document) {
  std::string text = wallet_json(document);
  auto compressed = zlib_compress(text);
  // Wipes the plaintext JSON as soon as it has been compressed.
  crypto::secure_wipe(text.data(), text.size());
  auto packed = better_aes_encrypt(password, compressed);
  // Wipes the compressed plaintext as well, so only the ciphertext is returned.
  crypto::secure_wipe(compressed.data(), compressed.size());
  return packed;
}

nlohmann::ordered_json unpack_wallet(std::string_view password, std::string_view data) {
  const auto compressed = better_aes_decrypt(password, data);
  // The inflation cap keeps a small packed text from expanding without bound.
  const auto text = zlib_decompress(compressed, kMaxUnpackedWalletSize);
  nlohmann::ordered_json document;
  try {
    // Parse errors become ValueError, and valid JSON that is not an object is refused next.
    document = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    throw error::ValueError("Packed wallet is not JSON.");
  }
  if (!document.is_object()) throw error::ValueError("Packed wallet is not a JSON object.");
  return document;
}

}  // namespace vorn::wallet
