/*
 * Tests that run_blocking runs a function on a thread pool, resumes the awaiting coroutine on the
 * io_context thread, and rethrows the worker's exception with its own type. It also checks that it
 * accepts a pool or an executor, void functions, and move-only results.
 */
#include "utils/run_blocking.h"

#include <memory>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async_support.h"
#include "error/errors.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoopThread) {
  asio::io_context context;
  asio::thread_pool pool(1);
  // test::run runs the loop on this thread, so this id tells the loop thread apart from the pool's
  // worker.
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  // test::run steps the loop with run_one(), which returns 0 if nothing keeps
  // the loop busy while the worker runs.
  const int value = test::run(context, [&]() -> asio::awaitable<int> {
    const int v = co_await run_blocking(pool, [&] {
      worker_thread = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
    co_return v;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(RunBlocking, RethrowsTheWorkersExceptionWithItsType) {
  asio::io_context context;
  asio::thread_pool pool(1);
  auto failing = [&]() -> asio::awaitable<void> {
    // The explicit int return type gives the callable a result type even though it only throws.
    co_await run_blocking(pool, []() -> int { throw error::ValueError("bad input"); });
  };
  try {
    test::run(context, failing());
    FAIL() << "no exception";
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
}

TEST(RunBlocking, AcceptsAnExecutorVoidFunctionsAndMoveOnlyResults) {
  asio::io_context context;
  asio::thread_pool pool(2);
  int side_effect = 0;
  auto result = test::run(context, [&]() -> asio::awaitable<std::unique_ptr<int>> {
    // The executor overload with a void function; the pool overload with a unique_ptr result,
    // which can only be moved back to the caller.
    co_await run_blocking(pool.get_executor(), [&side_effect] { side_effect = 7; });
    co_return co_await run_blocking(pool, [] { return std::make_unique<int>(5); });
  }());
  EXPECT_EQ(side_effect, 7);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

}  // namespace
}  // namespace vorn::utils
