// hex and base58
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/base58.h"
#include "utils/hex.h"

namespace vorn::utils {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowercaseAndRoundTripsEveryByte) {
  Bytes all;
  // All byte values 0 through 255, so the round trip covers every pair of hex digits.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 6), "fdfeff");
  EXPECT_EQ(hex_decode(text), all);
  // Encoding gives lowercase digits, whatever case the escapes were written in, while decoding
  // accepts either case, as the 0ABc input shows.
  EXPECT_EQ(hex_encode(std::string_view("\x0a\xBC", 2)), "0abc");
  EXPECT_EQ(hex_decode("0ABc"), (Bytes{0x0a, 0xbc}));
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RejectsOddLengthAndNonHexDigits) {
  // Each input fails on length or on a character: abc and 0 have odd length, g and z lie past f,
  // spaces are not digits, and the x of a 0x prefix is not a hex digit.
  for (const char* bad : {"abc", "0", "zz", "0g", "g0", "a b ", "0x12"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(hex_decode(bad), error::ValueError);
  }
  // The length is two, which is even, so only the embedded NUL can cause the rejection; the
  // explicit length keeps the NUL inside the view.
  EXPECT_THROW(hex_decode(std::string_view("0\0", 2)), error::ValueError);
}

// Bitcoin Core's base58 encode/decode vectors.
TEST(Base58, KnownVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& [hex, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base58_encode(hex_decode(hex)), text);
    EXPECT_EQ(base58_decode(text), hex_decode(hex));
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "2g ", "+", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base58_decode(bad), error::ValueError);
  }
}

}  // namespace
}  // namespace vorn::utils
