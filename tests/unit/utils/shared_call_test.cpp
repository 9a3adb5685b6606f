/*
 * Tests three call wrappers. SharedCall lets concurrent calls with equal keys share one run of a
 * function. LruSharedCall also keeps successful results in an LRU cache. TimedCache reuses results
 * younger than a given duration but shares nothing in flight. GatedCall supplies the wrapped
 * function: each run tags its result with its start number, so "k#1" names the run a caller got,
 * and it blocks until the test sets the gate. call_into starts a caller in the background and
 * stores its result.
 */
#include "utils/shared_call.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async_support.h"
#include "utils/event.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;
using test::settle;
using test::spawn;

// A call that counts its starts and finishes when the test opens the gate.
struct GatedCall {
  // Number of runs started; the value at start becomes that run's tag.
  int starts = 0;
  // Runs whose wait on the gate ended with a system_error, as cancellation does.
  int cancelled = 0;
  // When true, a run throws ValueError after the gate opens instead of returning.
  bool fail = false;
  Event gate;

  std::function<Awaitable<std::string>(std::string)> function() {
    return [this](std::string key) -> Awaitable<std::string> {
      // The tag is taken at start, so it follows start order rather than finish order.
      const int run = ++starts;
      try {
        co_await gate.wait();
      } catch (const boost::system::system_error&) {
        ++cancelled;
        // Rethrown so the cancellation still reaches whoever awaited the run.
        throw;
      }
      if (fail) throw error::ValueError("failed " + key);
      co_return key + "#" + std::to_string(run);
    };
  }
};

// Calls `call(key)` in the background and keeps what it returned.
template <typename Call>
std::shared_ptr<test::Spawned> call_into(asio::io_context& context, Call& call, std::string key,
                                         std::string& out) {
  // The key and the output string travel as coroutine parameters; out is a reference, so the
  // string must outlive the spawned task.
  return spawn(context, [](Call call, std::string key, std::string& out) -> asio::awaitable<void> {
    out = co_await call(std::move(key));
  }(call, std::move(key), out));
}

TEST(SharedCall, EqualConcurrentCallsShareOneRunAndTheEntryGoesAfterwards) {
  asio::io_context context;
  GatedCall op;
  SharedCall<std::string, std::string> call(op.function());
  std::string first, second, other, third;
  call_into(context, call, "k", first);
  call_into(context, call, "k", second);
  call_into(context, call, "other", other);
  settle(context);
  // Two keys mean two runs: both "k" callers share the first run, and "other" starts the second.
  EXPECT_EQ(op.starts, 2);
  EXPECT_EQ(call.in_flight(), 2u);

  op.gate.set();
  settle(context);
  EXPECT_EQ(first, "k#1");
  EXPECT_EQ(second, "k#1");
  // "other" was the second start, hence "#2", and both "k" callers got run 1.
  EXPECT_EQ(other, "other#2");
  // Finished runs leave the table, so the next "k" call starts run 3.
  EXPECT_EQ(call.in_flight(), 0u);

  call_into(context, call, "k", third);
  settle(context);
  EXPECT_EQ(op.starts, 3);
  EXPECT_EQ(third, "k#3");
}

TEST(SharedCall, EveryWaiterGetsTheFailure) {
  asio::io_context context;
  GatedCall op;
  op.fail = true;
  SharedCall<std::string, std::string> call(op.function());
  std::string unused;
  auto a = call_into(context, call, "k", unused);
  auto b = call_into(context, call, "k", unused);
  settle(context);
  op.gate.set();
  settle(context);
  // Both callers of the one failing run get the same ValueError.
  for (const auto& caller : {a, b}) {
    ASSERT_TRUE(caller->error);
    EXPECT_THROW(std::rethrow_exception(caller->error), error::ValueError);
  }
  EXPECT_EQ(op.starts, 1);
  EXPECT_EQ(call.in_flight(), 0u);
}

TEST(SharedCall, CancelledCallerLeavesTheCallToTheOthersAndTheLastOneCancelsIt) {
  asio::io_context context;
  GatedCall op;
  SharedCall<std::string, std::string> call(op.function());
  std::string a_out, b_out, c_out;
  auto a = call_into(context, call, "k", a_out);
  auto b = call_into(context, call, "k", b_out);
  settle(context);

  // Cancelling one of two waiters leaves the run going (op.cancelled stays 0).
  a->emit_cancel();
  settle(context);
  EXPECT_TRUE(a->cancelled());
  EXPECT_EQ(op.cancelled, 0);

  // Cancelling the last waiter cancels the run itself and removes its entry.
  b->emit_cancel();
  settle(context);
  EXPECT_TRUE(b->cancelled());
  EXPECT_EQ(op.cancelled, 1);
  EXPECT_EQ(call.in_flight(), 0u);

  // Once the entry is gone, a new "k" call starts a fresh run, numbered 2.
  auto c = call_into(context, call, "k", c_out);
  op.gate.set();
  settle(context);
  EXPECT_EQ(op.starts, 2);
  EXPECT_EQ(c_out, "k#2");
}

TEST(SharedCall, CallsPendingWhenTheLoopEndsAreDroppedQuietly) {
  GatedCall op;
  SharedCall<std::string, std::string> call(op.function());
  {
    asio::io_context context;
    std::string a, b;
    call_into(context, call, "k", a);
    call_into(context, call, "k", b);
    settle(context);
    EXPECT_EQ(call.in_flight(), 1u);
  }
  // The io_context is destroyed while the run waits on the gate, yet the gate ends with no waiters
  // left registered.
  EXPECT_EQ(op.gate.waiters(), 0u);
}

TEST(LruSharedCall, SharesInFlightThenServesTheCachedResult) {
  asio::io_context context;
  GatedCall op;
  // Capacity of 8 cache entries.
  LruSharedCall<std::string, std::string> call(op.function(), 8);
  std::string first, second, third;
  call_into(context, call, "k", first);
  call_into(context, call, "k", second);
  settle(context);
  op.gate.set();
  settle(context);
  EXPECT_EQ(op.starts, 1);
  EXPECT_EQ(first, "k#1");
  EXPECT_EQ(second, "k#1");

  call_into(context, call, "k", third);
  settle(context);
  // The third call is served from the cache: no new start, and one entry cached.
  EXPECT_EQ(op.starts, 1);
  EXPECT_EQ(third, "k#1");
  EXPECT_EQ(call.cache().size(), 1u);
}

TEST(LruSharedCall, FailuresAreNotCached) {
  asio::io_context context;
  GatedCall op;
  op.fail = true;
  // The gate is open from the start, so each run finishes within one settle.
  op.gate.set();
  LruSharedCall<std::string, std::string> call(op.function(), 8);
  std::string out;
  auto failed = call_into(context, call, "k", out);
  settle(context);
  EXPECT_TRUE(failed->error);
  op.fail = false;
  call_into(context, call, "k", out);
  settle(context);
  // The failed result was not cached, so the same key ran again as run 2.
  EXPECT_EQ(op.starts, 2);
  EXPECT_EQ(out, "k#2");
}

TEST(LruSharedCall, UsesAGivenCacheAndNeedsSomeCache) {
  asio::io_context context;
  GatedCall op;
  auto cache = std::make_shared<LRUCacheWithMetrics<std::string, std::string>>(4);
  cache->set("k", "prefilled");
  LruSharedCall<std::string, std::string> call(op.function(), cache);
  // A prefilled entry in the given cache is returned without starting any run.
  EXPECT_EQ(test::run(context, call("k")), "prefilled");
  EXPECT_EQ(op.starts, 0);

  try {
    // A null cache with size 0 is rejected, and so is size 0 alone below.
    LruSharedCall<std::string, std::string> none(op.function(), nullptr, 0);
    FAIL() << "no exception";
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid cache size");
  }
  EXPECT_THROW((LruSharedCall<std::string, std::string>(op.function(), 0)), error::ValueError);
}

TEST(TimedCache, ReusesAResultYoungerThanTheDurationOnly) {
  asio::io_context context;
  ManualClock clock;
  GatedCall op;
  op.gate.set();
  // Results live for 300 clock units.
  TimedCache<std::string, std::string> call(op.function(), 300, clock);
  EXPECT_EQ(test::run(context, call("k")), "k#1");
  clock.advance(299.5);
  // At 299.5 units the "k" result is still reused; "other" is new, so it becomes run 2.
  EXPECT_EQ(test::run(context, call("k")), "k#1");
  EXPECT_EQ(test::run(context, call("other")), "other#2");
  clock.advance(0.5);
  // At exactly 300 units the result no longer counts, so "k" starts run 3.
  EXPECT_EQ(test::run(context, call("k")), "k#3");
  EXPECT_EQ(op.starts, 3);
}

TEST(TimedCache, ConcurrentCallsAreNotSharedAndFailuresNotStored) {
  asio::io_context context;
  ManualClock clock;
  GatedCall op;
  TimedCache<std::string, std::string> call(op.function(), 300, clock);
  std::string a, b;
  call_into(context, call, "k", a);
  call_into(context, call, "k", b);
  settle(context);
  // Unlike SharedCall, two concurrent "k" calls both start a run.
  EXPECT_EQ(op.starts, 2);
  op.gate.set();
  settle(context);

  GatedCall failing;
  failing.fail = true;
  failing.gate.set();
  TimedCache<std::string, std::string> failing_call(failing.function(), 300, clock);
  EXPECT_THROW(test::run(context, failing_call("k")), error::ValueError);
  EXPECT_THROW(test::run(context, failing_call("k")), error::ValueError);
  EXPECT_EQ(failing.starts, 2);
  // Two failing runs and nothing stored: failures are neither reused nor kept.
  EXPECT_EQ(failing_call.size(), 0u);
}

}  // namespace
}  // namespace vorn::utils
