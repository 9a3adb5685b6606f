#include "crypto/base58.h"

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::crypto {
namespace {

using utils::hex_decode;

std::string failure_of(std::string_view text, bool check) {
  try {
    check ? Base58::decode_check(text) : Base58::decode(text);
  } catch (const error::Base58Error& e) {
    EXPECT_EQ(e.name(), "Base58Error");
    return e.message();
  }
  return "no failure";
}

TEST(Base58, DecodeFailuresNameTheProblem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "string cannot be empty"},
      {"abc0", "invalid base 58 character \"0\""},
      {"1l1", "invalid base 58 character \"l\""},
      {"ab\xc3\xa9", "invalid base 58 character \"\xc3\xa9\""},  // a whole UTF-8 character
      {"ab\xff", "invalid base 58 character \"\\xff\""},          // not UTF-8: escaped
      {"ab\xc3", "invalid base 58 character \"\\xc3\""},          // truncated sequence
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_of(text, false), message);
  }
}

TEST(Base58, LeadingOnesAreLeadingZeroBytes) {
  EXPECT_EQ(Base58::decode("1"), hex_decode("00"));
  EXPECT_EQ(Base58::decode("112g"), hex_decode("000061"));
  EXPECT_EQ(Base58::encode(hex_decode("000061")), "112g");
  EXPECT_EQ(Base58::encode(hex_decode("0000")), "11");
}

TEST(Base58, CheckedRoundTripAndChecksumFailure) {
  const auto payload = hex_decode("00f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
  const std::string text = Base58::encode_check(payload);
  EXPECT_EQ(text, "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs");  // a well-known Bitcoin address
  EXPECT_EQ(Base58::decode_check(text), payload);

  std::string tampered = text;
  tampered[10] = tampered[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(failure_of(tampered, true), "invalid base 58 checksum for " + tampered);
  // Shorter than a checksum, and a bare zero checksum over nothing.
  EXPECT_EQ(failure_of("2g", true), "invalid base 58 checksum for 2g");
  EXPECT_EQ(failure_of("1111", true), "invalid base 58 checksum for 1111");
  EXPECT_TRUE(Base58::decode_check(Base58::encode_check({})).empty());
}

}  // namespace
}  // namespace vorn::crypto
