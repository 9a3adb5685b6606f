/*
 * Converts between seed phrases and large numbers, generates new phrases and stretches a phrase
 * into a 64-byte seed. Encoding divides the number by 2048 repeatedly and puts the lowest digit
 * first; decoding walks the words backwards and multiplies back. Generation draws up to 132 random
 * bits, then adds 1, 2, 3 and so on until the phrase decodes to the same number and its "Seed
 * version" HMAC starts with the wanted prefix.
 */
#include "crypto/mnemonic.h"

#include <algorithm>

#include "crypto/hash.h"
#include "error/errors.h"
#include "utils/hex.h"
#include "utils/random.h"

namespace vorn::crypto {

namespace {

constexpr unsigned kWordCount = 2048;
constexpr unsigned kBitsPerWord = 11;
constexpr unsigned kSeedBits = 132;
// Phrases are 12 words; this only bounds the work done for text from outside.
constexpr std::size_t kMaxWords = 1000;

// Numbers below are big-endian byte strings without leading zeros (zero is empty).

void strip_leading_zeros(SecureBytes& number) {
  number.erase(number.begin(), std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; }));
}

// number = number div divisor; returns number mod divisor. divisor < 2^16.
unsigned divide(SecureBytes& number, unsigned divisor) {
  // Long division from the most significant byte. With divisor 2048 the remainder stays below
  // 2048, so current stays below 2^19. Example: bytes 08 01 (2049) leave quotient 01 and return
  // remainder 1.
  unsigned remainder = 0;
  for (auto& byte : number) {
    const unsigned current = remainder << 8 | byte;
    byte = static_cast<std::uint8_t>(current / divisor);
    remainder = current % divisor;
  }
  strip_leading_zeros(number);
  return remainder;
}

// number = number * factor + addend; 255 * factor + addend must fit in 32 bits.
void multiply_add(SecureBytes& number, unsigned factor, unsigned addend) {
  unsigned carry = addend;
  // Runs from the least significant byte and adds leftover carry bytes at the front. Example: {01}
  // times 2048 plus 1 gives 2049, which becomes {08, 01}.
  for (auto it = number.rbegin(); it != number.rend(); ++it) {
    const unsigned current = *it * factor + carry;
    *it = static_cast<std::uint8_t>(current);
    carry = current >> 8;
  }
  while (carry) {
    number.insert(number.begin(), static_cast<std::uint8_t>(carry));
    carry >>= 8;
  }
}

std::size_t bit_length(const SecureBytes& number) {
  if (number.empty()) return 0;
  std::size_t bits = (number.size() - 1) * 8;
  // Example: {01, 00} gives 8 plus 1 = 9 bits; an empty number gives 0.
  for (unsigned top = number.front(); top; top >>= 1) ++bits;
  return bits;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_new_seed(std::string_view words, std::string_view prefix) {
  std::string normalized = normalize_text(words);
  const auto mac = hmac_sha512("Seed version", normalized);
  secure_wipe(normalized.data(), normalized.size());
  // An empty prefix always matches.
  return utils::hex_encode(mac).starts_with(prefix);
}

Mnemonic::Mnemonic(std::string_view /*lang*/) : words_(&english_words()) {}

std::string Mnemonic::make_seed() const {
  SecureBytes entropy;
  // Below 2^121 the phrase would come out shorter than 12 words.
  while (bit_length(entropy) <= kSeedBits - kBitsPerWord) {
    auto drawn = utils::random_bytes((kSeedBits + 7) / 8);
    drawn[0] &= 0x0f;  // 17 bytes hold 136 bits; keep 132
    entropy.assign(drawn.begin(), drawn.end());
    secure_wipe(drawn.data(), drawn.size());
    strip_leading_zeros(entropy);
  }
  for (unsigned nonce = 1;; ++nonce) {
    SecureBytes number = entropy;
    // Adds the nonce to the entropy. Each attempt starts from the same draw, so the phrase differs
    // from that draw only by a small offset.
    multiply_add(number, 1, nonce);
    std::string phrase = mnemonic_encode(number);
    if (mnemonic_decode(phrase) != number) throw error::RuntimeError("Cannot extract same entropy from mnemonic!");
    if (is_new_seed(phrase, "01")) return phrase;
    secure_wipe(phrase.data(), phrase.size());
  }
}

std::string Mnemonic::mnemonic_encode(std::span<const std::uint8_t> number) const {
  SecureBytes rest(number.begin(), number.end());
  strip_leading_zeros(rest);
  std::string phrase;
  // The longest word has 8 letters; reserving once leaves no stray copies behind.
  phrase.reserve((rest.size() * 8 / kBitsPerWord + 1) * 9);
  while (!rest.empty()) {
    if (!phrase.empty()) phrase += ' ';
    // Each digit indexes the word list, which must hold 2048 words for every remainder to be
    // valid.
    phrase += (*words_)[divide(rest, kWordCount)];
  }
  return phrase;
}

SecureBytes Mnemonic::mnemonic_decode(std::string_view words) const {
  std::vector<std::string_view> split;
  // Splits on runs of ASCII whitespace, so leading, trailing or repeated spaces make no empty
  // words; empty text decodes to zero.
  for (std::size_t at = 0; at < words.size();) {
    if (is_ascii_space(words[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < words.size() && !is_ascii_space(words[end])) ++end;
    if (split.size() == kMaxWords) throw error::ValueError("too many words in seed phrase");
    split.push_back(words.substr(at, end - at));
    at = end;
  }
  SecureBytes number;
  number.reserve(split.size() * kBitsPerWord / 8 + 2);
  for (auto word = split.rbegin(); word != split.rend(); ++word) {
    // Binary search needs the word list sorted; lower_bound gives only a candidate, so an exact
    // match is checked.
    const auto found = std::lower_bound(words_->begin(), words_->end(), *word);
    if (found == words_->end() || *found != *word) throw error::ValueError("word not in the word list");
    multiply_add(number, kWordCount, static_cast<unsigned>(found - words_->begin()));
  }
  return number;
}

SecretArray<64> Mnemonic::mnemonic_to_seed(std::string_view words, std::string_view passphrase) {
  std::string password = normalize_text(words);
  std::string salt = normalize_text(passphrase);
  // Uses 2048 iterations for a 64-byte output, with the normalised passphrase alone as the salt.
  const auto derived = pbkdf2_hmac_sha512(password, salt, 2048, 64);
  secure_wipe(password.data(), password.size());
  secure_wipe(salt.data(), salt.size());
  return SecretArray<64>(std::span<const std::uint8_t, 64>(derived.data(), 64));
}

}  // namespace vorn::crypto
