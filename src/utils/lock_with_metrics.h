#pragma once
// An AsyncLock that reports how long acquiring took (also when the wait ends by
// cancellation) and how long the lock was held, in seconds.

#include <utility>

#include "utils/async_fwd.h"
#include "utils/async_lock.h"
#include "utils/clock.h"

namespace prometheus {
class Histogram;
}

namespace vorn::utils {

class LockWithMetrics {
 public:
  using Guard = LockGuard<LockWithMetrics>;

  // Either histogram may be null. The clock must outlive the lock.
  LockWithMetrics(prometheus::Histogram* acquire_time, prometheus::Histogram* held_time,
                  const Clock& clock = system_clock());
  LockWithMetrics(const LockWithMetrics&) = delete;
  LockWithMetrics& operator=(const LockWithMetrics&) = delete;

  Awaitable<Guard> lock();
  void unlock() noexcept;
  bool locked() const noexcept { return lock_.locked(); }

 private:
  AsyncLock lock_;
  prometheus::Histogram* acquire_time_;
  prometheus::Histogram* held_time_;
  const Clock* clock_;
  double acquired_at_ = 0.0;
};

}  // namespace vorn::utils
