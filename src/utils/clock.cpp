/*
 * Provides a real clock, read from the standard steady and system clocks and slept on with an Asio
 * timer. Also provides a manual clock whose sleeping coroutines sit in a multimap keyed by
 * deadline. A manual sleeper is removed either by advance(), which wakes it, or by its own scope
 * guard when the coroutine ends or is cancelled.
 */
#include "utils/clock.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/wait_list.h"

namespace asio = boost::asio;

namespace vorn::utils {

namespace {
template <typename ClockT>
double seconds_since_epoch_of() {
  return std::chrono::duration<double>(ClockT::now().time_since_epoch()).count();
}
}  // namespace

double SystemClock::monotonic() const { return seconds_since_epoch_of<std::chrono::steady_clock>(); }

double SystemClock::time() const { return seconds_since_epoch_of<std::chrono::system_clock>(); }

Awaitable<void> SystemClock::sleep(double seconds) {
  // The negated comparison makes NaN, which fails every comparison, return at once too.
  if (!(seconds > 0)) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // About 30 years: longer sleeps (or infinity) wait for cancellation.
  if (seconds < 1e9)
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds)));
  else
    timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::Sleeper {
  detail::WaitList wakeup;
  std::optional<std::multimap<double, Sleeper*>::iterator> position;
};

ManualClock::ManualClock(double monotonic, double wall) : monotonic_(monotonic), wall_(wall) {}

Awaitable<void> ManualClock::sleep(double seconds) {
  if (!(seconds > 0)) co_return;
  Sleeper sleeper;
  // Equal deadlines keep their insertion order in the multimap, so they wake first come, first
  // served.
  sleeper.position = sleepers_.emplace(monotonic_ + seconds, &sleeper);
  struct Leave {
    ManualClock& clock;
    Sleeper& sleeper;
    ~Leave() {
      if (sleeper.position) clock.sleepers_.erase(*sleeper.position);
    }
  } leave{*this, sleeper};
  co_await sleeper.wakeup.wait();
}

void ManualClock::advance(double seconds) {
  if (!(seconds > 0)) return;
  monotonic_ += seconds;
  wall_ += seconds;
  // Example: with sleepers due at 5 and 10 and the clock at 0, advance(7) wakes only the first.
  while (!sleepers_.empty() && sleepers_.begin()->first <= monotonic_) {
    Sleeper* sleeper = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    // Clearing the position tells the sleeper's Leave guard that its entry is already gone, so the
    // guard does not erase it a second time.
    sleeper->position.reset();
    sleeper->wakeup.notify_one();
  }
}

}  // namespace vorn::utils
