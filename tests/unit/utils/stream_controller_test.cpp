/*
 * Tests StreamController and its stream. It covers merging of repeated events, pausing,
 * subscriptions changing during delivery, listener exceptions, the first() and where() futures,
 * close(), and coroutine listeners. add() calls plain listeners before it returns. Coroutine
 * listeners need the controller built with an executor and run on that loop, and the Delivery that
 * add() returns completes once they finish. failure and message_of build and read the exception
 * pointers used for stream errors.
 */
#include "utils/stream_controller.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_support.h"
#include "utils/event.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

using test::settle;

std::exception_ptr failure(const std::string& message) {
  return std::make_exception_ptr(std::runtime_error(message));
}

// Rethrows the pointer to read its message; an exception not derived from std::exception passes
// straight through.
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(StreamController, MergingSkipsOnlyAnEventEqualToThePreviousOne) {
  struct Case {
    bool merge;
    std::vector<std::string> events;
    std::vector<std::string> delivered;
  };
  // Merging drops only an event equal to the one just before it: a,a,b,b,a gives a,b,a, while
  // repeats that are not adjacent are delivered.
  const Case cases[] = {
      {true, {"a", "a"}, {"a"}},
      {true, {"a", "b", "a"}, {"a", "b", "a"}},
      {true, {"a", "a", "b", "b", "a"}, {"a", "b", "a"}},
      {false, {"a", "a"}, {"a", "a"}},
  };
  for (const auto& c : cases) {
    StreamController<std::string> controller(c.merge);
    std::vector<std::string> seen;
    controller.stream().listen([&](const std::string& s) { seen.push_back(s); });
    // With only plain listeners, the Delivery is done as soon as add() returns.
    for (const auto& e : c.events) EXPECT_TRUE(controller.add(e).done());
    EXPECT_EQ(seen, c.delivered) << "merge " << c.merge;
  }
}

TEST(StreamController, PausedSubscriptionMissesEventsUntilResumed) {
  StreamController<int> controller;
  std::vector<int> seen, other;
  auto sub = controller.stream().listen([&](const int& v) { seen.push_back(v); });
  controller.stream().listen([&](const int& v) { other.push_back(v); });
  controller.add(1);
  sub.pause();
  // While paused, sub misses both 2 and the error; nothing it missed is replayed on resume, so it
  // sees 1 and 3.
  controller.add(2);
  controller.add_error(failure("ignored while paused"));
  sub.resume();
  controller.add(3);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(other, (std::vector<int>{1, 2, 3}));
}

// Subscribers cancelling themselves or others while an event is delivered, and one joining
// meanwhile: the rest of the list still gets the event, the cancelled never again, the
// newcomer from the next event on.
TEST(StreamController, SubscriptionsChangingDuringDelivery) {
  StreamController<int> controller;
  std::vector<std::string> calls;
  // Declared before the listeners so the first lambda can cancel first and third by reference.
  Subscription first, second, third;
  first = controller.stream().listen([&](const int& v) {
    calls.push_back("first " + std::to_string(v));
    if (v == 1) {
      first.cancel();
      third.cancel();
      controller.stream().listen([&](const int& w) { calls.push_back("late " + std::to_string(w)); });
    }
  });
  second = controller.stream().listen([&](const int& v) { calls.push_back("second " + std::to_string(v)); });
  third = controller.stream().listen([&](const int& v) { calls.push_back("third " + std::to_string(v)); });
  controller.add(1);
  controller.add(2);
  // "third 1" is missing because third was cancelled before its turn came, and "late 1" because
  // late joined during event 1.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "second 2", "late 2"}));
  EXPECT_TRUE(first.is_canceled());
  EXPECT_TRUE(third.is_canceled());
}

TEST(StreamController, ThrowingListenerDoesNotStopTheOthers) {
  StreamController<int> controller;
  int reached = 0;
  controller.stream().listen([](const int&) { throw std::runtime_error("listener bug"); });
  controller.stream().listen([&](const int&) { ++reached; });
  // add() swallows a listener's exception, and the next listener still runs.
  EXPECT_NO_THROW(controller.add(1));
  EXPECT_EQ(reached, 1);
}

TEST(StreamController, FirstTakesTheNextEventOrError) {
  StreamController<int> controller;
  // first() subscribes at once, takes 7, and unsubscribes, so 8 reaches nobody.
  auto value = controller.stream().first();
  EXPECT_TRUE(controller.has_listener());
  controller.add(7);
  controller.add(8);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value.get(), 7);
  EXPECT_FALSE(controller.has_listener());

  auto failed = controller.stream().first();
  // An error fails the pending future; the 9 that follows is ignored.
  controller.add_error(failure("server gone"));
  controller.add(9);
  ASSERT_TRUE(failed.done());
  EXPECT_EQ(message_of(failed.exception()), "server gone");
}

TEST(StreamController, WhereWaitsForAMatchingEvent) {
  StreamController<int> controller;
  // where() skips 1 and 3 and completes with the first even value, 4.
  auto even = controller.stream().where([](const int& v) { return v % 2 == 0; });
  controller.add(1);
  controller.add(3);
  EXPECT_FALSE(even.done());
  controller.add(4);
  ASSERT_TRUE(even.has_value());
  EXPECT_EQ(even.get(), 4);

  // A throwing predicate fails the future with its own exception and drops the subscription.
  auto broken = controller.stream().where([](const int&) -> bool { throw std::runtime_error("bad condition"); });
  controller.add(5);
  ASSERT_TRUE(broken.done());
  EXPECT_EQ(message_of(broken.exception()), "bad condition");
  EXPECT_FALSE(controller.has_listener());
}

TEST(StreamController, CancellingAFirstFutureDropsItsSubscription) {
  StreamController<int> controller;
  auto next = controller.stream().first();
  // Cancelling before any event removes the subscription.
  next.cancel();
  EXPECT_FALSE(controller.has_listener());
}

TEST(StreamController, CloseEndsEverySubscriptionEvenWhenADoneCallbackThrows) {
  asio::io_context context;
  std::vector<std::string> done;
  // Declared outside the block so the future can be checked after the controller is destroyed.
  auto next = std::make_unique<SharedFuture<int>>();
  Subscription paused, plain;
  {
    StreamController<int> controller;
    // A listener with only a done callback, which throws to show that close() still ends the other
    // subscriptions.
    plain = controller.stream().listen(nullptr, nullptr, [&] {
      done.push_back("plain");
      throw std::runtime_error("done callback bug");
    });
    paused = controller.stream().listen([](const int&) {}, nullptr, [&] { done.push_back("paused"); });
    // A paused subscription is closed without its done callback being called, as the final list
    // shows.
    paused.pause();
    *next = controller.stream().first();
    auto waiter = test::spawn(context, [](SharedFuture<int> f) -> asio::awaitable<void> { co_await f.wait(); }(*next));
    settle(context);
    // close() cancels the pending first() future and the coroutine waiting on it.
    controller.close();
    settle(context);
    EXPECT_TRUE(waiter->cancelled());  // nobody waits forever on a closed stream
    EXPECT_FALSE(controller.has_listener());
    controller.add(1);  // closed subscriptions hear nothing more
  }
  EXPECT_EQ(done, (std::vector<std::string>{"plain"}));
  EXPECT_TRUE(plain.is_closed());
  EXPECT_TRUE(paused.is_closed());
  EXPECT_TRUE(next->cancelled());
}

TEST(StreamController, DeliveryCompletesWhenCoroutineListenersHaveFinished) {
  asio::io_context context;
  // Built with the loop's executor so coroutine listeners can run on it.
  StreamController<int> controller(context.get_executor());
  Event release;
  std::vector<std::string> calls;
  // By reference: the event it refers to must outlive add().
  controller.stream().listen([&](const int& v) -> Awaitable<void> {
    calls.push_back("async start " + std::to_string(v));
    co_await release.wait();
    calls.push_back("async end " + std::to_string(v));
  });
  controller.stream().listen([&](const int& v) { calls.push_back("plain " + std::to_string(v)); });

  Delivery delivery = controller.add(1);
  // The plain listener has already run, while the coroutine listener, though added first, starts
  // only on the loop.
  EXPECT_EQ(calls.back(), "plain 1");  // plain side effects are there when add() returns
  settle(context);
  // The Delivery stays pending while the coroutine listener waits on release.
  EXPECT_FALSE(delivery.done());
  release.set();
  settle(context);
  EXPECT_TRUE(delivery.done());
  EXPECT_EQ(calls, (std::vector<std::string>{"plain 1", "async start 1", "async end 1"}));
}

TEST(StreamController, CoroutineListenerSurvivesCancellingItsSubscription) {
  asio::io_context context;
  StreamController<std::string> controller(context.get_executor());
  Event release;
  std::string seen;
  Subscription sub;
  auto owned = std::make_shared<std::string>("captured");
  sub = controller.stream().listen([&, owned](std::string v) -> Awaitable<void> {
    sub.cancel();  // drops the callable this coroutine runs in: it must stay alive
    co_await release.wait();
    seen = *owned + " " + v;
  });
  // After the reset, the lambda's copy is the only owner, so "captured" in the result proves the
  // capture lived on past cancel().
  owned.reset();
  auto delivery = controller.add("event");
  settle(context);
  release.set();
  settle(context);
  EXPECT_TRUE(delivery.done());
  EXPECT_EQ(seen, "captured event");
}

TEST(StreamController, CoroutineListenerNeedsAnExecutor) {
  StreamController<int> controller;
  // Without an executor, listen() refuses a coroutine listener with logic_error.
  EXPECT_THROW(controller.stream().listen([](int) -> Awaitable<void> { co_return; }), std::logic_error);
}

}  // namespace
}  // namespace vorn::utils
