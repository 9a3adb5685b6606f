/*
 * Checks LockWithMetrics, an awaitable lock that records seconds spent waiting to acquire it and
 * seconds it is held, into two histograms. Time comes from a ManualClock that moves only when the
 * test advances it. hold_until takes the lock and keeps its guard until the given Event is set, so
 * the test decides when each holder releases. A last test shows the lock also works with null
 * histograms and no clock argument.
 */
#include "utils/lock_with_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/histogram.h>

#include "async_support.h"
#include "utils/event.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;
using test::settle;
using test::spawn;

struct Observed {
  std::uint64_t count;
  double sum;
};

// Collects the histogram to read back how many samples it has and what they sum to.
Observed observed(prometheus::Histogram& histogram) {
  const auto metric = histogram.Collect();
  return {metric.histogram.sample_count, metric.histogram.sample_sum};
}

struct LockWithMetricsTest : ::testing::Test {
  asio::io_context context;
  ManualClock clock;
  prometheus::Histogram acquire{prometheus::Histogram::BucketBoundaries{1, 10}};
  prometheus::Histogram held{prometheus::Histogram::BucketBoundaries{1, 10}};
  // Declared after the histograms and clock it points to, so those are built before the lock and
  // destroyed after it.
  LockWithMetrics lock{&acquire, &held, clock};
};

asio::awaitable<void> hold_until(LockWithMetrics& lock, Event& release) {
  auto guard = co_await lock.lock();
  co_await release.wait();
}

TEST_F(LockWithMetricsTest, ObservesWaitingAndHoldingSeconds) {
  Event release_first, release_second;
  spawn(context, hold_until(lock, release_first));
  settle(context);
  spawn(context, hold_until(lock, release_second));
  settle(context);
  // The first holder's zero-second wait is already recorded. The second holder is still waiting,
  // so it has no sample yet.
  EXPECT_EQ(observed(acquire).count, 1u);  // the first got it at once

  clock.advance(3);
  release_first.set();
  settle(context);
  EXPECT_EQ(observed(held).count, 1u);
  EXPECT_DOUBLE_EQ(observed(held).sum, 3.0);
  EXPECT_EQ(observed(acquire).count, 2u);
  // The second holder waited the 3 seconds that the first held, so the acquire sum is 0 + 3 = 3.
  EXPECT_DOUBLE_EQ(observed(acquire).sum, 3.0);

  clock.advance(2);
  release_second.set();
  settle(context);
  // The second holder kept the lock 2 more seconds, so the held sum is 3 + 2 = 5.
  EXPECT_DOUBLE_EQ(observed(held).sum, 5.0);
  EXPECT_FALSE(lock.locked());
}

TEST_F(LockWithMetricsTest, ObservesTheWaitOfACancelledAcquisition) {
  Event release;
  spawn(context, hold_until(lock, release));
  settle(context);
  auto waiter = spawn(context, hold_until(lock, release));
  settle(context);
  clock.advance(4);
  // A cancelled waiter still records its 4-second wait on acquire, but nothing on held, because it
  // never got the lock.
  waiter->emit_cancel();
  settle(context);
  EXPECT_TRUE(waiter->cancelled());
  EXPECT_EQ(observed(acquire).count, 2u);
  EXPECT_DOUBLE_EQ(observed(acquire).sum, 4.0);
  EXPECT_EQ(observed(held).count, 0u);

  release.set();
  settle(context);
  EXPECT_FALSE(lock.locked());
}

TEST(LockWithMetrics, WorksWithoutHistograms) {
  asio::io_context context;
  // Null histograms mean nothing is recorded; the clock argument is left out.
  LockWithMetrics lock(nullptr, nullptr);
  auto guard = test::run(context, lock.lock());
  EXPECT_TRUE(lock.locked());
  guard.unlock();
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace vorn::utils
