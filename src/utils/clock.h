#pragma once
// The one source of time for time-driven rules (bans, expiries, schedules, idle
// watches), so tests can move time instead of sleeping.

#include <cstddef>
#include <map>

#include "utils/async_fwd.h"

namespace vorn::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never goes back; only differences mean anything.
  virtual double monotonic() const = 0;
  // Seconds since the Unix epoch.
  virtual double time() const = 0;
  // Suspends the calling coroutine for `seconds` of this clock's time (returns at
  // once for zero, negative or NaN). Cancellable through the coroutine's slot.
  virtual Awaitable<void> sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  double time() const override;
  Awaitable<void> sleep(double seconds) override;
};

// The process-wide real clock, the default wherever a clock is optional.
Clock& system_clock();

// Time moves only when a test calls advance(). Sleepers park on the loop and are
// woken, in deadline order, by the advance() that reaches their deadline; the
// clock must outlive them. Loop-only, like everything it wakes.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double monotonic = 0.0, double wall = 1'700'000'000.0);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  double monotonic() const override { return monotonic_; }
  double time() const override { return wall_; }
  Awaitable<void> sleep(double seconds) override;

  // Moves both clocks forward; a negative step is ignored.
  void advance(double seconds);
  // Coroutines currently sleeping on this clock.
  std::size_t sleepers() const noexcept { return sleepers_.size(); }

  struct Sleeper;

 private:
  double monotonic_;
  double wall_;
  std::multimap<double, Sleeper*> sleepers_;
};

}  // namespace vorn::utils
