/*
 * Tests TaskGroup, which runs coroutines on an executor and tracks them. join() waits for every
 * task, cancel() and destroying the group stop tasks at their current wait, and a failing task
 * leaves the others alone. add() returns a handle for one task's result or cancellation. started()
 * and done() follow whether any task is running. The group also outlives its io_context, which
 * cancels what was left.
 */
#include "utils/task_group.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "async_support.h"
#include "utils/clock.h"
#include "utils/event.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

using test::settle;
using test::spawn;

asio::awaitable<void> wait_then_count(Event& event, int& finished) {
  co_await event.wait();
  ++finished;
}

// Sleeps 100 units on a ManualClock, so only clock.advance or cancellation ends it.
asio::awaitable<void> sleep_and_note_cancel(Clock& clock, int& cancelled) {
  try {
    co_await clock.sleep(100);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    throw;
  }
}

TEST(TaskGroup, JoinWaitsUntilEveryTaskEnded) {
  asio::io_context context;
  TaskGroup group(context.get_executor());
  Event go;
  int finished = 0;
  for (int i = 0; i < 3; ++i) group.spawn(wait_then_count(go, finished));
  auto joiner = spawn(context, group.join());
  settle(context);
  EXPECT_EQ(group.size(), 3u);
  // All three tasks wait on go, so join has not finished.
  EXPECT_FALSE(joiner->done);

  go.set();
  settle(context);
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(group.empty());
  EXPECT_TRUE(joiner->done);
  EXPECT_FALSE(joiner->error);
  // With nothing running, join completes on the first run of the loop.
  test::run(context, group.join());  // nothing running: returns at once
}

TEST(TaskGroup, CancelStopsTasksWhereTheyWait) {
  asio::io_context context;
  ManualClock clock;
  TaskGroup group(context.get_executor());
  int cancelled = 0;
  for (int i = 0; i < 2; ++i) group.spawn(sleep_and_note_cancel(clock, cancelled));
  settle(context);
  group.cancel();
  test::run(context, group.join());
  EXPECT_EQ(cancelled, 2);
  // Cancelled sleeps leave no sleeper registered on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskGroup, FailingTaskDoesNotStopTheOthers) {
  asio::io_context context;
  TaskGroup group(context.get_executor());
  Event go;
  int finished = 0;
  group.spawn([](Event& go) -> asio::awaitable<void> {
    co_await go.wait();
    throw std::runtime_error("boom");
  }(go));
  group.spawn(wait_then_count(go, finished));
  settle(context);
  go.set();
  // join returns normally even though one task threw.
  test::run(context, group.join());
  EXPECT_EQ(finished, 1);
}

TEST(TaskGroup, DestroyingTheGroupCancelsItsTasks) {
  asio::io_context context;
  ManualClock clock;
  int cancelled = 0;
  {
    TaskGroup group(context.get_executor());
    group.spawn(sleep_and_note_cancel(clock, cancelled));
    settle(context);
  }
  // The loop runs after the group is gone, and the task still records its cancellation.
  settle(context);
  EXPECT_EQ(cancelled, 1);
}

// A service's loop may be destroyed before the components that own groups.
TEST(TaskGroup, OutlivesItsLoop) {
  Event never;
  ManualClock clock;
  std::unique_ptr<TaskGroup> group;
  {
    asio::io_context context;
    group = std::make_unique<TaskGroup>(context.get_executor());
    group->spawn(never.wait());
    group->spawn(clock.sleep(5));
    settle(context);
    EXPECT_EQ(group->size(), 2u);
  }
  // Once the io_context is destroyed, the group is empty and neither the Event nor the clock keeps
  // a waiter.
  EXPECT_EQ(group->size(), 0u);
  EXPECT_EQ(never.waiters(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
  // The group is destroyed only after its loop is gone.
  group.reset();
}


asio::awaitable<int> wait_then_return(Event& event, int value) {
  co_await event.wait();
  co_return value;
}

TEST(TaskGroup, StartedAndDoneFollowTheRunningTasks) {
  asio::io_context context;
  TaskGroup group(context.get_executor());
  // An empty group counts as done and not started.
  EXPECT_TRUE(group.done().is_set());
  EXPECT_FALSE(group.started().is_set());

  Event first_go, second_go;
  auto first = group.add(wait_then_return(first_go, 1));
  auto second = group.add(wait_then_return(second_go, 2));
  auto done_waiter = spawn(context, group.done().wait());
  settle(context);
  EXPECT_TRUE(group.started().is_set());
  EXPECT_FALSE(group.done().is_set());

  first_go.set();
  settle(context);
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(done_waiter->done);  // one of two finished: not done yet
  EXPECT_EQ(test::run(context, first.wait()), 1);

  second_go.set();
  settle(context);
  EXPECT_TRUE(done_waiter->done);
  // started clears when the last task ends.
  EXPECT_FALSE(group.started().is_set());
  EXPECT_EQ(test::run(context, second.wait()), 2);
}

TEST(TaskGroup, AddedTaskKeepsItsFailureForTheWaiter) {
  asio::io_context context;
  TaskGroup group(context.get_executor());
  auto task = group.add([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
    // task.
    co_return 0;
  }());
  settle(context);
  EXPECT_TRUE(group.done().is_set());
  EXPECT_THROW(test::run(context, task.wait()), std::runtime_error);
}

TEST(TaskGroup, CancelReportsDoneAtOnce) {
  asio::io_context context;
  ManualClock clock;
  TaskGroup group(context.get_executor());
  int cancelled = 0;
  auto first = group.add(sleep_and_note_cancel(clock, cancelled));
  auto second = group.add(sleep_and_note_cancel(clock, cancelled));
  settle(context);
  ASSERT_FALSE(group.done().is_set());
  group.cancel();
  EXPECT_TRUE(group.done().is_set());  // before the tasks have unwound
  EXPECT_FALSE(group.started().is_set());
  settle(context);
  EXPECT_EQ(cancelled, 2);
  // After unwinding, first reports cancelled and a waiter on second ends cancelled.
  EXPECT_TRUE(first.result().cancelled());
  EXPECT_TRUE(group.empty());
  auto waiter = spawn(context, second.wait());
  settle(context);
  EXPECT_TRUE(waiter->cancelled());
}

TEST(TaskGroup, CancellingOneTaskLeavesTheOthersRunning) {
  asio::io_context context;
  ManualClock clock;
  TaskGroup group(context.get_executor());
  int cancelled = 0;
  auto doomed = group.add(sleep_and_note_cancel(clock, cancelled));
  auto kept = group.add(sleep_and_note_cancel(clock, cancelled));
  settle(context);
  // Cancelling one handle ends only that task; started stays set for the other.
  doomed.cancel();
  settle(context);
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(doomed.done());
  EXPECT_FALSE(kept.done());
  EXPECT_TRUE(group.started().is_set());
  // Advancing by the full 100 units lets the remaining sleep end normally, which sets done.
  clock.advance(100);
  settle(context);
  EXPECT_TRUE(kept.done());
  EXPECT_TRUE(group.done().is_set());
  doomed.cancel();  // ended already: nothing happens
}

}  // namespace
}  // namespace vorn::utils
