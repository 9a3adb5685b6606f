/*
 * Tests with_timeout, which races an awaitable against a sleep on a ManualClock. A failure or a
 * result ends the race at once and leaves no sleeper on the clock. Running past the limit throws
 * TimeoutError carrying the given message.
 */
#include "utils/timeout.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "utils/async_support.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

Awaitable<int> fails_soon() {
  // Posting first makes the result arrive after a suspension rather than synchronously.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw error::ValueError("connection reset");
}

Awaitable<int> answers_soon() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 7;
}

// A sleep of 1e9 units never ends within the test.
Awaitable<void> never(ManualClock* clock) { co_await clock->sleep(1e9); }

// A failure must not wait out the time limit (the test clock never moves here: waiting would
// leave the loop without work).
TEST(WithTimeout, FailureEndsTheRaceAtOnceWithItsOwnError) {
  asio::io_context io;
  ManualClock clock;
  auto race = [&]() -> Awaitable<void> { co_await with_timeout(fails_soon(), clock, 30); };
  auto failing = test::spawn(io, race());
  // run_for caps the test at two real seconds in case the failure waits for the limit.
  io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(failing->done) << "a failure waited for the time limit";
  EXPECT_THROW(std::rethrow_exception(failing->error), error::ValueError);
  EXPECT_EQ(test::run(io, with_timeout(answers_soon(), clock, 30)), 7);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(WithTimeout, RunningOutOfTimeThrowsTimeoutError) {
  asio::io_context io;
  ManualClock clock;
  auto spawned = test::spawn(io, with_timeout(never(&clock), clock, 30, "too slow"));
  test::settle(io);
  // At 29 of 30 units the race is still pending; at 31 the limit has passed.
  clock.advance(29);
  test::settle(io);
  EXPECT_FALSE(spawned->done);
  clock.advance(2);
  test::settle(io);
  ASSERT_TRUE(spawned->done);
  try {
    std::rethrow_exception(spawned->error);
  } catch (const error::TimeoutError& e) {
    // The message is the fourth argument given to with_timeout.
    EXPECT_EQ(e.message(), "too slow");
  }
}

}  // namespace
}  // namespace vorn::utils
