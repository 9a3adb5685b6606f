#pragma once
// Bounds an operation by time on the clock interface: the operation and a sleep race, the
// loser is cancelled and waited for, and running out of time throws error::TimeoutError.
// Include only where it is used (it brings in Asio's awaitable operators).

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "error/errors.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"

namespace vorn::utils {

template <typename T>
Awaitable<T> with_timeout(Awaitable<T> operation, Clock& clock, double seconds, std::string message = "timed out") {
  using namespace boost::asio::experimental::awaitable_operators;
  Awaitable<void> sleeper = clock.sleep(seconds);
  auto outcome = co_await (std::move(operation) || std::move(sleeper));
  if (outcome.index() == 1) throw error::TimeoutError(std::move(message));
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(outcome));
}

}  // namespace vorn::utils
