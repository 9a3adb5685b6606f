/*
 * Helpers that drive a test's own io_context deterministically. run spawns a coroutine and steps
 * the loop one handler at a time until it finishes, then returns its value or rethrows its
 * exception. settle runs only what is ready, without blocking. spawn starts a coroutine in the
 * background with a cancellation slot and keeps its outcome in a shared Spawned record that a test
 * can inspect or cancel.
 */
#pragma once
// Drives coroutines on a test's own io_context.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vorn::test {

namespace asio = boost::asio;

// Runs the loop until the coroutine has finished; returns its value or rethrows.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // The value is kept only when no exception arrived.
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  // restart() is needed because a loop that once ran out of work stays stopped, and run_one would
  // otherwise return at once.
  context.restart();
  // run_one returns 0 when no work is left, which ends the loop even if the coroutine never
  // finished.
  while (!done && context.run_one() > 0) {
  }
  // A coroutine waiting on something nothing will trigger ends the test with an error instead of
  // hanging it.
  if (!done) throw std::logic_error("coroutine did not finish: the loop ran out of work");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  context.restart();
  while (!done && context.run_one() > 0) {
  }
  if (!done) throw std::logic_error("coroutine did not finish: the loop ran out of work");
  if (error) std::rethrow_exception(error);
}

// Runs whatever is ready now, without waiting.
inline void settle(asio::io_context& context) {
  // poll() runs only handlers that are ready and never waits for timers or I/O.
  context.restart();
  context.poll();
}

// A background coroutine a test can cancel and inspect.
struct Spawned {
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;

  // Terminal cancellation, delivered through the slot bound in spawn.
  void emit_cancel() { cancel.emit(asio::cancellation_type::terminal); }
  // True only when the stored error is a system_error with operation_aborted; success or any other
  // exception gives false.
  bool cancelled() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

inline std::shared_ptr<Spawned> spawn(asio::io_context& context, asio::awaitable<void> task) {
  auto spawned = std::make_shared<Spawned>();
  asio::co_spawn(context, std::move(task),
                 asio::bind_cancellation_slot(spawned->cancel.slot(), [spawned](std::exception_ptr e) {
                   spawned->done = true;
                   spawned->error = e;
                 }));
  return spawned;
}

}  // namespace vorn::test
