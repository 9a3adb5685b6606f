/*
 * Wraps an async lock and records into optional Prometheus histograms both how long lock() waited
 * and how long the lock was held until unlock(). The Guard returned by lock() is expected to call
 * unlock().
 */
#include "utils/lock_with_metrics.h"

#include <boost/asio/awaitable.hpp>
#include <prometheus/histogram.h>

namespace vorn::utils {

namespace {
// Either histogram may be null, in which case that metric is not recorded.
void observe(prometheus::Histogram* histogram, double seconds) noexcept {
  if (histogram) histogram->Observe(seconds);
}
}  // namespace

LockWithMetrics::LockWithMetrics(prometheus::Histogram* acquire_time, prometheus::Histogram* held_time,
                                 const Clock& clock)
    : acquire_time_(acquire_time), held_time_(held_time), clock_(&clock) {}

Awaitable<LockWithMetrics::Guard> LockWithMetrics::lock() {
  const double started = clock_->monotonic();
  try {
    auto inner = co_await lock_.lock();
    inner.release();  // ownership moves to the Guard returned below
  } catch (...) {
    observe(acquire_time_, clock_->monotonic() - started);
    throw;
  }
  // One field is enough because only one holder can have the lock at a time.
  acquired_at_ = clock_->monotonic();
  observe(acquire_time_, acquired_at_ - started);
  co_return Guard(this);
}

void LockWithMetrics::unlock() noexcept {
  // Must come before the release, because another waiter may overwrite acquired_at_ once the lock
  // is freed.
  observe(held_time_, clock_->monotonic() - acquired_at_);
  lock_.unlock();
}

}  // namespace vorn::utils
