#pragma once
// A result that settles once (a value, a failure or a cancellation) and that any number of
// coroutines can wait for. Settling runs the registered callbacks at once, in the order they
// were added, then wakes the waiters. The object is a cheap handle: copies share the state.
// Loop-only.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils/async_fwd.h"
#include "utils/wait_list.h"

namespace vorn::utils {

template <typename T>
class SharedFuture {
 public:
  SharedFuture() : state_(std::make_shared<State>()) {}

  bool done() const noexcept { return state_->settled; }
  bool cancelled() const noexcept { return state_->cancelled; }
  bool has_value() const noexcept { return state_->value.has_value(); }
  // The failure it settled with; null for a value, a cancellation or while pending.
  std::exception_ptr exception() const noexcept { return state_->error; }

  // Each returns false (and changes nothing) when the future has already settled.
  bool set_value(T value) {
    if (state_->settled) return false;
    state_->value.emplace(std::move(value));
    settle();
    return true;
  }
  bool set_exception(std::exception_ptr error) {
    if (state_->settled) return false;
    state_->error = std::move(error);
    settle();
    return true;
  }
  bool cancel() {
    if (state_->settled) return false;
    state_->cancelled = true;
    settle();
    return true;
  }

  // Runs fn when the future settles, or at once when it already has.
  void on_settled(std::function<void()> fn) {
    if (state_->settled) {
      fn();
      return;
    }
    state_->callbacks.push_back(std::move(fn));
  }

  // The value; the failure rethrown; a cancellation as operation_aborted.
  const T& get() const {
    if (state_->value) return *state_->value;
    if (state_->error) std::rethrow_exception(state_->error);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // Waits until settled, then as get(). The waiting coroutine can itself be cancelled.
  Awaitable<T> wait() const {
    auto state = state_;
    if (!state->settled) co_await state->waiters.wait();
    if (state->value) co_return *state->value;
    if (state->error) std::rethrow_exception(state->error);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  struct State {
    bool settled = false;
    bool cancelled = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;
    detail::WaitList waiters;
  };

  void settle() {
    auto state = state_;  // a callback may drop the last other handle
    state->settled = true;
    auto callbacks = std::move(state->callbacks);
    state->callbacks.clear();
    for (auto& fn : callbacks) fn();
    state->waiters.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vorn::utils
