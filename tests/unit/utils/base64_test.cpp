/*
 * Checks the base64 encoder and decoder against the standard RFC 4648 vectors in both directions,
 * round-trips all 256 byte values, and checks that '+' and '/' are the alphabet's last two
 * characters. Decoding must reject unpadded or overpadded text, text after the padding,
 * whitespace, the URL-safe characters and a leading '='.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/base64.h"

namespace vorn::utils {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, MatchesTheStandardVectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), text);
    const auto decoded = base64_decode(text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9", "Zg=a"}) {
    EXPECT_THROW(base64_decode(bad), error::ValueError) << bad;
  }
}

}  // namespace
}  // namespace vorn::utils
