/*
 * Exercises Event, a settable flag that coroutines can await. Its wait finishes at once while the
 * flag is set and otherwise parks the caller until set is called. The tests spawn waiters on an
 * io_context and run it until idle with settle. They then check each waiter's done, error and
 * cancelled flags and the count that waiters() reports.
 */
#include "utils/event.h"

#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "async_support.h"
#include "utils/clock.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

using test::settle;
using test::spawn;

TEST(Event, WaitReturnsAtOnceWhenSet) {
  asio::io_context context;
  Event event;
  EXPECT_FALSE(event.is_set());
  event.set();
  EXPECT_TRUE(event.is_set());
  // test::run returning at all shows that wait did not block while the flag was set.
  test::run(context, event.wait());
  event.clear();
  EXPECT_FALSE(event.is_set());
}

TEST(Event, SetWakesEveryWaiterEvenIfClearedBeforeTheyRun) {
  asio::io_context context;
  Event event;
  std::vector<std::shared_ptr<test::Spawned>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(context, event.wait()));
  settle(context);
  EXPECT_EQ(event.waiters(), 3u);
  for (auto& waiter : waiters) EXPECT_FALSE(waiter->done);

  // Here set is followed by clear with no run in between. Waiters that were already parked must
  // still wake, so their wakeup cannot depend on the flag's value when they resume.
  event.set();
  event.clear();
  settle(context);
  for (auto& waiter : waiters) {
    EXPECT_TRUE(waiter->done);
    EXPECT_FALSE(waiter->error);
  }
  // Cleared: a new waiter blocks again.
  auto late = spawn(context, event.wait());
  settle(context);
  EXPECT_FALSE(late->done);
  // Cancelling the late waiter leaves no parked coroutine when the context is destroyed.
  late->emit_cancel();
  settle(context);
}

TEST(Event, CancelledWaiterLeavesOthersWaiting) {
  asio::io_context context;
  Event event;
  auto cancelled = spawn(context, event.wait());
  auto kept = spawn(context, event.wait());
  settle(context);
  cancelled->emit_cancel();
  settle(context);
  EXPECT_TRUE(cancelled->cancelled());
  EXPECT_FALSE(kept->done);
  EXPECT_EQ(event.waiters(), 1u);

  event.set();
  settle(context);
  EXPECT_TRUE(kept->done);
  EXPECT_FALSE(kept->error);
}

TEST(Event, LosingATimeoutRaceRemovesTheWaiter) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context context;
  ManualClock clock;
  Event event;
  bool timed_out = false;
  // Parameters, not captures: the lambda object is gone before the coroutine ends.
  auto racer = spawn(context, [](Event& event, Clock& clock, bool& timed_out) -> asio::awaitable<void> {
    // The || operator awaits both and returns a variant whose index names the one that finished
    // first; index 1 is the sleep.
    auto winner = co_await (event.wait() || clock.sleep(5));
    timed_out = winner.index() == 1;
  }(event, clock, timed_out));
  settle(context);
  EXPECT_EQ(event.waiters(), 1u);
  // ManualClock moves only when advanced, so the 5-second sleep ends exactly here while the event
  // stays unset.
  clock.advance(5);
  settle(context);
  EXPECT_TRUE(racer->done);
  EXPECT_FALSE(racer->error);
  EXPECT_TRUE(timed_out);
  // The losing wait was cancelled by the race and removed itself from the event's count.
  EXPECT_EQ(event.waiters(), 0u);
}

TEST(Event, DestroyingTheEventEndsItsWaiters) {
  asio::io_context context;
  auto event = std::make_unique<Event>();
  auto waiter = spawn(context, event->wait());
  settle(context);
  // Destroying the event while a waiter is parked ends that waiter as cancelled instead of leaving
  // it suspended.
  event.reset();
  settle(context);
  EXPECT_TRUE(waiter->cancelled());
}

}  // namespace
}  // namespace vorn::utils
