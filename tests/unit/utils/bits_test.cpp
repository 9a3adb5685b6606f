/*
 * get_colliding_prefix_bits counts how many leading bits two equal-length strings share, and
 * throws a ValueError for strings of different lengths.
 */
#include "utils/bits.h"

#include <string>

#include <gtest/gtest.h>

#include "error/errors.h"

namespace vorn::utils {
namespace {

TEST(CollidingPrefixBits, Table) {
  struct Case {
    std::string a, b;
    std::size_t bits;
  };
  // For example, 0xab 0xcd against 0xab 0x4d shares the whole first byte, and the next bytes
  // differ in their top bit, giving 8. 0xcd against 0xcc differs only in the last bit, giving 15.
  const Case cases[] = {
      {"\x80", std::string(1, '\0'), 0},
      {"\x01", std::string(1, '\0'), 7},
      {"\xff", "\xfe", 7},
      {"\xab\xcd", "\xab\xcd", 16},
      {"\xab\xcd", "\xab\x4d", 8},
      {"\xab\xcd", "\xab\xcc", 15},
      {"", "", 0},
      {std::string(48, '\x11'), std::string(47, '\x11') + "\x10", 47 * 8 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(get_colliding_prefix_bits(c.a, c.b), c.bits);
  }
}

TEST(CollidingPrefixBits, DifferentLengthsAreRejected) {
  try {
    get_colliding_prefix_bits("ab", "abc");
    FAIL() << "no exception";
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "length should be the same");
  }
}

}  // namespace
}  // namespace vorn::utils
