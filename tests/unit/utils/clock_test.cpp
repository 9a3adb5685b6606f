/*
 * ManualClock keeps a monotonic reading and a wall time that move forward together, and only when
 * advance is called. Each sleeping coroutine is woken once the clock reaches its deadline,
 * earliest deadline first, whatever order they began sleeping in. Negative advances are ignored, a
 * sleep of zero or less returns at once, and a cancelled sleeper leaves the queue with
 * operation_aborted. The real system clock is checked for an actual short sleep and for
 * cancellation.
 */
#include "utils/clock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_support.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

using test::settle;
using test::spawn;

// Records name only after the sleep completes, so the log shows wake-up order.
asio::awaitable<void> sleep_then_record(Clock& clock, double seconds, std::vector<std::string>& log, std::string name) {
  co_await clock.sleep(seconds);
  log.push_back(std::move(name));
}

TEST(ManualClock, AdvanceMovesBothClocksAndIgnoresNegativeSteps) {
  // Starts at monotonic 10.0 and wall time 1000.0.
  ManualClock clock(10.0, 1000.0);
  clock.advance(2.5);
  // Ignored, so both readings stay 2.5 ahead of where they started.
  clock.advance(-5.0);
  EXPECT_DOUBLE_EQ(clock.monotonic(), 12.5);
  EXPECT_DOUBLE_EQ(clock.time(), 1002.5);
}

TEST(ManualClock, AdvanceWakesSleepersWhoseDeadlinePassedInDeadlineOrder) {
  asio::io_context context;
  ManualClock clock;
  std::vector<std::string> log;
  // Spawned in the order 3, 1, 2, so the log can only come out sorted if deadlines decide the
  // wake-up order.
  spawn(context, sleep_then_record(clock, 3, log, "three"));
  spawn(context, sleep_then_record(clock, 1, log, "one"));
  spawn(context, sleep_then_record(clock, 2, log, "two"));
  settle(context);
  EXPECT_EQ(clock.sleepers(), 3u);
  EXPECT_TRUE(log.empty());

  clock.advance(0.5);
  settle(context);
  EXPECT_TRUE(log.empty());

  clock.advance(0.5);  // exactly at the first deadline
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"one"}));

  // One step passes both remaining deadlines, yet "two" still wakes before "three".
  clock.advance(10);
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, NonPositiveSleepReturnsWithoutAdvancing) {
  asio::io_context context;
  ManualClock clock;
  // Completes with no advance at all and never registers a sleeper.
  test::run(context, clock.sleep(0));
  test::run(context, clock.sleep(-1));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelledSleeperLeavesAndThrows) {
  asio::io_context context;
  ManualClock clock;
  std::vector<std::string> log;
  auto cancelled = spawn(context, sleep_then_record(clock, 5, log, "cancelled"));
  auto kept = spawn(context, sleep_then_record(clock, 5, log, "kept"));
  settle(context);
  cancelled->emit_cancel();
  settle(context);
  EXPECT_TRUE(cancelled->done);
  EXPECT_TRUE(cancelled->cancelled());
  // Only the kept sleeper is still registered.
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(5);
  settle(context);
  EXPECT_TRUE(kept->done);
  EXPECT_FALSE(kept->error);
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST(SystemClock, SleepsAndIsCancellable) {
  asio::io_context context;
  Clock& clock = system_clock();
  const double before = clock.monotonic();
  test::run(context, clock.sleep(0.01));
  EXPECT_GE(clock.monotonic(), before);
  // Wall time is in seconds since the Unix epoch, so any present-day reading exceeds 1.6e9.
  EXPECT_GT(clock.time(), 1.6e9);

  // A sleep that would never end on its own.
  auto forever = spawn(context, clock.sleep(1e12));
  settle(context);
  EXPECT_FALSE(forever->done);
  forever->emit_cancel();
  context.restart();
  // run() returns once the cancelled sleep has completed and no work is left.
  context.run();
  EXPECT_TRUE(forever->cancelled());
}

}  // namespace
}  // namespace vorn::utils
