#pragma once
// The one hop from the loop to a worker and back:
//   auto read = [path] { return read_file(path); };
//   auto data = co_await run_blocking(pool, std::move(read));
// Name the lambda first: GCC 12 destroys a capturing lambda written inside a co_await
// expression twice (a double free once the captures own memory).
// fn runs on the pool (or any executor); the coroutine resumes on its own executor
// with fn's result, or with fn's exception rethrown. Give fn plain values, never
// references to loop-owned state. The wait is not cancellable (a thread cannot be
// interrupted): bound blocking calls by their own timeouts.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async_fwd.h"

namespace vorn::utils {

namespace detail {

template <typename R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// What the awaiting coroutine gets: fn's result by value.
template <typename F>
using BlockingResult = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;

template <typename Executor, typename F>
auto run_blocking_on(Executor executor, F fn) {
  using R = BlockingResult<F>;
  using V = BlockingValue<R>;
  auto initiate = [executor](auto handler, F fn) mutable {
    // Keeps the awaiting loop alive (io_context::run() would otherwise return
    // while nothing but a worker has work) until the result is back.
    auto home = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(home);
    boost::asio::post(executor, [handler = std::move(handler), work = std::move(work),
                                 fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<V> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto home = work.get_executor();
      boost::asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
      work.reset();
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<V>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

template <typename R, typename Executor, typename F>
Awaitable<R> run_blocking_await(Executor executor, F fn) {
  auto result = co_await run_blocking_on(std::move(executor), std::move(fn));
  if constexpr (std::is_void_v<R>)
    (void)result;
  else
    co_return std::move(*result);
}

}  // namespace detail

// `where` is an execution context (asio::thread_pool&) or an executor. The
// executor is taken now; fn is copied or moved into the returned coroutine.
template <typename Where, typename F>
Awaitable<detail::BlockingResult<F>> run_blocking(Where&& where, F&& fn) {
  using R = detail::BlockingResult<F>;
  if constexpr (std::is_convertible_v<Where&, boost::asio::execution_context&>)
    return detail::run_blocking_await<R>(where.get_executor(), std::decay_t<F>(std::forward<F>(fn)));
  else
    return detail::run_blocking_await<R>(std::decay_t<Where>(where), std::decay_t<F>(std::forward<F>(fn)));
}

}  // namespace vorn::utils
