#pragma once
// Seed phrases: generation, the number a phrase encodes, text normalisation, and the
// seed a phrase gives.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secure.h"

namespace vorn::crypto {

// The BIP-39 English list: "abandon" is 0, "zoo" is 2047.
const std::array<std::string_view, 2048>& english_words();

// NFKD, lower case, combining marks dropped, whitespace runs collapsed to one space
// and trimmed, and spaces between two CJK characters removed. Throws error::ValueError
// for text that is not UTF-8 or is longer than 64 KiB.
std::string normalize_text(std::string_view text);

// Whether the lowercase hex of HMAC-SHA512 (key "Seed version") over the normalised
// phrase begins with prefix.
bool is_new_seed(std::string_view words, std::string_view prefix);

class Mnemonic {
 public:
  // Every language code selects the English list, the only one the wallet ships.
  explicit Mnemonic(std::string_view lang = "en");

  // A fresh 12-word phrase from 132 bits of secure randomness whose seed version is "01".
  std::string make_seed() const;
  // number: big-endian. Words are least significant first, one space apart; zero is "".
  std::string mnemonic_encode(std::span<const std::uint8_t> number) const;
  // The number the words encode, big-endian without leading zero bytes. Throws
  // error::ValueError for a word outside the list (not named: the phrase is secret)
  // or for more than 1000 words.
  SecureBytes mnemonic_decode(std::string_view words) const;

  // PBKDF2-HMAC-SHA512, 2048 iterations; password the normalised phrase, salt the
  // normalised pass phrase with nothing prefixed.
  static SecretArray<64> mnemonic_to_seed(std::string_view words, std::string_view passphrase = "");

 private:
  const std::array<std::string_view, 2048>* words_;
};

}  // namespace vorn::crypto
