/*
 * Checks AsyncLock's fairness, cancellation and guard ownership. Each waiter is a take coroutine
 * that logs its name once it holds the lock and keeps holding it until its own event is set. The
 * loop is driven step by step with settle and run_one so each hand-over can be seen.
 */
#include "utils/async_lock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_support.h"
#include "utils/event.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

using test::settle;
using test::spawn;

// Takes the lock, records the name, holds it until `release` is set.
asio::awaitable<void> take(AsyncLock& lock, std::vector<std::string>& log, std::string name, Event& release) {
  // The guard lives until the coroutine returns, so the lock is released only after release is
  // set.
  auto guard = co_await lock.lock();
  log.push_back(name);
  co_await release.wait();
}

TEST(AsyncLock, WaitersGetTheLockInArrivalOrderAndNewcomersCannotOvertake) {
  asio::io_context context;
  AsyncLock lock;
  std::vector<std::string> log;
  Event release_a, release_b, release_c;
  spawn(context, take(lock, log, "a", release_a));
  spawn(context, take(lock, log, "b", release_b));
  spawn(context, take(lock, log, "c", release_c));
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  // b and c are both queued behind a.
  EXPECT_EQ(lock.waiters(), 2u);
  EXPECT_FALSE(lock.try_lock());

  release_a.set();
  context.restart();
  // A single handler is enough for a's release to pass the lock straight to b. The lock therefore
  // never looks free, and try_lock cannot slip in ahead of b.
  context.run_one();  // a's guard hands over to b, whose resumption is still queued
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.try_lock());
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  release_c.set();  // c cannot finish before it even had the lock
  release_b.set();
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock());
  // try_lock took the lock, so it is released again to leave the lock as found.
  lock.unlock();
}

TEST(AsyncLock, CancelledWaiterIsRemovedAndSkipped) {
  asio::io_context context;
  AsyncLock lock;
  std::vector<std::string> log;
  Event release_a, release_c, never;
  spawn(context, take(lock, log, "a", release_a));
  auto b = spawn(context, take(lock, log, "b", never));
  auto c = spawn(context, take(lock, log, "c", release_c));
  settle(context);
  // b is cancelled while it is still queued behind a.
  b->emit_cancel();
  settle(context);
  EXPECT_TRUE(b->cancelled());
  // Only c is left waiting; b's entry was removed rather than left to be skipped later.
  EXPECT_EQ(lock.waiters(), 1u);

  release_a.set();
  release_c.set();
  settle(context);
  // b never held the lock, so its name is absent.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(c->done);
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, GuardUnlocksOnceAndMovesOwnership) {
  asio::io_context context;
  AsyncLock lock;
  // The lock is free, so lock() completes at once and run returns the guard.
  auto guard = test::run(context, lock.lock());
  EXPECT_TRUE(guard.owns_lock());
  AsyncLock::Guard moved = std::move(guard);
  EXPECT_FALSE(guard.owns_lock());
  EXPECT_TRUE(lock.locked());
  moved.unlock();
  // A second unlock on the same guard has no effect on the lock.
  moved.unlock();
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace vorn::utils
