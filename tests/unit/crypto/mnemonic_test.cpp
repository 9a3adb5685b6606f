/*
 * Unit tests for the mnemonic code: the word list against a packaged copy, number-to-words
 * encoding and its decoding, seed phrase generation with its version prefix, text normalisation,
 * and seed derivation checked against Python run as an oracle. Tests that need Python or the
 * packaged list skip themselves when those are absent, so a passing run on a bare machine covers
 * only the pure C++ checks.
 */
#include "crypto/mnemonic.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "error/errors.h"
#include "python_oracle.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

using utils::hex_decode;
using utils::hex_encode;

// Splits on any run of whitespace, as operator>> does, so leading and trailing blanks yield no
// empty words.
std::vector<std::string> split_words(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(WordList, IsTheBip39EnglishList) {
  const auto& words = english_words();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // A set of exactly 2048 entries proves the list holds no duplicates.
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 2048u);

  const std::filesystem::path packaged = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";
  if (!std::filesystem::exists(packaged)) GTEST_SKIP() << "python3-mnemonic's list is not installed";
  std::ifstream in(packaged);
  std::vector<std::string> expected;
  // Empty lines, such as one after a final newline, are skipped so the count matches the real
  // words.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) expected.push_back(line);
  ASSERT_EQ(expected.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], expected[i]) << i;
}

TEST(Mnemonic, EncodesLeastSignificantWordFirst) {
  const Mnemonic mnemonic;
  struct Case {
    const char* number;
    const char* words;
  };
  // Words are digits in base 2048, least significant first: 0x0800 is 2048 = 0 + 1*2048, giving
  // index 0 then index 1, "abandon ability"; 0x0801 = 2049 = 1 + 1*2048 gives "ability ability".
  // Leading zero bytes add nothing, and the empty number gives the empty phrase.
  for (const auto& c : {Case{"", ""}, Case{"01", "ability"}, Case{"07ff", "zoo"}, Case{"0800", "abandon ability"},
                        Case{"0801", "ability ability"}, Case{"0000000801", "ability ability"}}) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(mnemonic.mnemonic_encode(hex_decode(c.number)), c.words);
    auto minimal = hex_decode(c.number);
    // Decoding yields the shortest big-endian form, so the expected bytes have their leading zeros
    // stripped; 0000000801 is expected back as 0801.
    minimal.erase(minimal.begin(), std::find_if(minimal.begin(), minimal.end(), [](auto b) { return b != 0; }));
    const auto decoded = mnemonic.mnemonic_decode(c.words);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded.begin(), decoded.end()), minimal);
  }
  // Any whitespace may separate or surround the words.
  const auto spaced = mnemonic.mnemonic_decode("  abandon\t\tability \n");
  EXPECT_EQ(std::vector<std::uint8_t>(spaced.begin(), spaced.end()), hex_decode("0800"));

  // A bad word is not repeated: the phrase is a secret.
  try {
    mnemonic.mnemonic_decode("abandon secretword");
    ADD_FAILURE() << "accepted a word outside the list";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.message()).find("secretword"), std::string::npos);
  }
  // Word lookup is case-sensitive, unlike the normalised text used for seeds.
  EXPECT_THROW(mnemonic.mnemonic_decode("Abandon"), error::ValueError);
  std::string many;
  // A phrase of 1001 words must be refused.
  for (int i = 0; i < 1001; ++i) many += "zoo ";
  EXPECT_THROW(mnemonic.mnemonic_decode(many), error::ValueError);
}

TEST(Mnemonic, MakeSeedGivesTwelveListWordsWithSeedVersion01) {
  const Mnemonic mnemonic("es");  // every language uses the English list
  const auto& list = english_words();
  std::set<std::string> phrases;
  for (int round = 0; round < 3; ++round) {
    const std::string phrase = mnemonic.make_seed();
    SCOPED_TRACE(phrase);
    const auto words = split_words(phrase);
    ASSERT_EQ(words.size(), 12u);
    for (const auto& word : words) EXPECT_TRUE(std::binary_search(list.begin(), list.end(), word)) << word;
    // Version "01" means the hex of hmac_sha512 over "Seed version" and the phrase begins with
    // those two digits; is_new_seed checks the same prefix.
    EXPECT_TRUE(hex_encode(hmac_sha512("Seed version", phrase)).starts_with("01"));
    EXPECT_TRUE(is_new_seed(phrase, "01"));
    // The round trip holds only if the phrase does not end in "abandon": a most significant zero
    // word would vanish on decoding, as the leading-zero case above shows.
    EXPECT_EQ(mnemonic.mnemonic_encode(mnemonic.mnemonic_decode(phrase)), phrase);
    phrases.insert(phrase);
  }
  // Three distinct phrases in three rounds rule out a fixed output.
  EXPECT_EQ(phrases.size(), 3u);
  EXPECT_TRUE(is_new_seed("abandon ability about", "3a5d06ca"));
  // is_new_seed normalises case and spacing before hashing and accepts a prefix of any given
  // length, here four hex digits.
  EXPECT_TRUE(is_new_seed("  ABANDON ability   about", "3a5d"));
  EXPECT_FALSE(is_new_seed("abandon ability about", "01"));
}

TEST(Mnemonic, NormalizeText) {
  // Pairs of input and expected output; the trailing comments say which rule each case exercises.
  const std::pair<const char*, const char*> cases[] = {
      {"  Hello   WORLD \n", "hello world"},
      {"Cr\xc3\xa8me Br\xc3\xbbl\xc3\xa9" "e", "creme brulee"},                  // accents dropped
      {"\xef\xac\x81ne", "fine"},                                                 // ligature decomposed
      {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3", "abc"},                            // full-width letters
      {"\xe7\x9a\x84 \xe7\x9a\x84 a \xe7\x9a\x84", "\xe7\x9a\x84\xe7\x9a\x84 a \xe7\x9a\x84"},  // CJK neighbours only
      {"\xe3\x81\x82\xe3\x80\x80\xe3\x81\x84", "\xe3\x81\x82\xe3\x81\x84"},      // ideographic space between kana
      {"\xef\xbd\xb6\xef\xbe\x9e", "\xe3\x82\xab"},                               // half-width ka and voicing mark
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xc4\xb0stanbul", "istanbul"},                                           // dotted capital I
      {"a\x1f" "b\xc2\xa0" "c\xe2\x80\x83" "d", "a b c d"},                       // every kind of whitespace
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_text(text), expected);
  }
  // Invalid UTF-8 input is refused with ValueError rather than passed through.
  EXPECT_THROW(normalize_text("abc\xff"), error::ValueError);
  EXPECT_THROW(normalize_text("\xed\xa0\x80"), error::ValueError);  // an encoded surrogate
}

TEST(Mnemonic, SeedFromPhrase) {
  // A fixed known-answer vector for one phrase and pass phrase.
  const auto seed = Mnemonic::mnemonic_to_seed("abandon ability about", "quepid");
  EXPECT_EQ(hex_encode(seed.span()),
            "8bc38f3295476bedb039a8da6ffe85ae931ebfb90a034f8c6a53f3a97a8b9918"
            "7bad59da4b1f17f8f9e86acd940712490a41cef5b4bc6764305d00972abbfa32");
  // Case, accents and runs of spaces do not change the seed; the pass phrase does.
  EXPECT_EQ(Mnemonic::mnemonic_to_seed("  Ab\xc3\xa0ndon  ABILITY\tab\xc3\xb6ut ", "QUEPID"), seed);
  // The one-argument form uses its default pass phrase and so yields a different seed.
  EXPECT_NE(Mnemonic::mnemonic_to_seed("abandon ability about"), seed);
}

// Python's hashlib.pbkdf2_hmac with the wallet's rule (SHA-512, 2048 rounds, 64 bytes, the
// normalised pass phrase as the salt with nothing prefixed). Python normalises the non-CJK
// text itself: NFKD, lower case, combining marks dropped, whitespace collapsed.
TEST(Mnemonic, SeedEqualsHashlibPbkdf2) {
  VORN_REQUIRE_PYTHON_MODULE("hashlib");
  const std::pair<std::string, std::string> cases[] = {
      {Mnemonic().make_seed(), "quepid"},
      {Mnemonic().make_seed(), ""},
      {"  Ab\xc3\xa0ndon  ABILITY\tab\xc3\xb6ut ", "Qu\xc3\xa9pid  Pass"},
      {"\xef\xac\x81ne \xef\xbc\xa1\xef\xbc\xa2", "\xce\xa3\xce\xb9\xcf\x82"},
  };
  for (const auto& [phrase, passphrase] : cases) {
    SCOPED_TRACE(phrase);
    // The script normalises both inputs the same way and prints the 64-byte PBKDF2 result as hex;
    // print adds the newline the comparison expects.
    const auto result = testing::run_python(R"(import hashlib, sys, unicodedata
def norm(s):
    s = unicodedata.normalize('NFKD', s).lower()
    return ' '.join(''.join(c for c in s if not unicodedata.combining(c)).split())
print(hashlib.pbkdf2_hmac('sha512', norm(sys.argv[1]).encode(), norm(sys.argv[2]).encode(), 2048, 64).hex())
)",
                                            {phrase, passphrase});
    // Stops this case when python3 could not be started at all.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, hex_encode(Mnemonic::mnemonic_to_seed(phrase, passphrase).span()) + "\n");
  }
}

// python3-mnemonic salts with "mnemonic" + pass phrase; with that prefix given explicitly
// the two derivations must agree.
TEST(Mnemonic, PythonMnemonicAgrees) {
  VORN_REQUIRE_PYTHON_MODULE("mnemonic");
  // A generated phrase is used so the check covers fresh output of make_seed, not one fixed
  // vector.
  const std::string phrase = Mnemonic().make_seed();
  const auto result = testing::run_python(
      "import sys\nfrom mnemonic import Mnemonic\nprint(Mnemonic.to_seed(sys.argv[1], sys.argv[2]).hex())",
      {phrase, "quepid"});
  ASSERT_TRUE(result);
  // Passing "mnemonicquepid" as the pass phrase reproduces the prefixed salt, since this wallet
  // adds no prefix of its own.
  EXPECT_EQ(result->out, hex_encode(Mnemonic::mnemonic_to_seed(phrase, "mnemonicquepid").span()) + "\n");
}

}  // namespace
}  // namespace vorn::crypto
