#include "utils/exceptions.h"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

TEST(Exceptions, CancellationAndDescriptionOfStoredFailures) {
  const auto cancelled = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  const auto failed = std::make_exception_ptr(std::runtime_error("disk full"));
  EXPECT_TRUE(is_cancellation(cancelled));
  EXPECT_FALSE(is_cancellation(failed));
  EXPECT_EQ(describe(failed), "disk full");
  // An operation that succeeded stores no failure: asking about it must not crash.
  EXPECT_FALSE(is_cancellation(std::exception_ptr()));
  EXPECT_EQ(describe(std::exception_ptr()), "no failure");
}

}  // namespace
}  // namespace vorn::utils
