/*
 * Checks that random_bytes(0) is empty, that it returns 32 bytes when asked, and that two draws
 * differ.
 */
#include "utils/random.h"

#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

TEST(RandomBytes, GivesTheRequestedLengthAndDifferentBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn::utils
