#pragma once
// Bounds an operation by time on the clock interface: the operation and a sleep race, the
// loser is cancelled and waited for, and running out of time throws error::TimeoutError. An
// operation that fails ends the race at once with its own error.
// Include only where it is used (it brings in Asio's awaitable operators).

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "error/errors.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"

namespace vorn::utils {

namespace timeout_detail {

// Asio's `||` ends early only when one side succeeds; a failure would leave the race waiting
// for the sleep. So the failure is carried out as a value.
template <typename T>
Awaitable<std::optional<T>> catching(Awaitable<T> operation, std::exception_ptr* failure) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    *failure = std::current_exception();
  }
  co_return std::nullopt;
}

inline Awaitable<bool> catching(Awaitable<void> operation, std::exception_ptr* failure) {
  try {
    co_await std::move(operation);
  } catch (...) {
    *failure = std::current_exception();
  }
  co_return true;
}

}  // namespace timeout_detail

template <typename T>
Awaitable<T> with_timeout(Awaitable<T> operation, Clock& clock, double seconds, std::string message = "timed out") {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  auto guarded = timeout_detail::catching(std::move(operation), &failure);
  Awaitable<void> sleeper = clock.sleep(seconds);
  auto outcome = co_await (std::move(guarded) || std::move(sleeper));
  if (outcome.index() == 1) throw error::TimeoutError(std::move(message));
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*std::get<0>(outcome));
}

}  // namespace vorn::utils
