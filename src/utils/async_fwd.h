#pragma once
// Names of the Asio coroutine types without pulling Asio into every header that
// mentions them. A unit that co_awaits includes <boost/asio/awaitable.hpp> itself.

namespace boost::asio {
class any_io_executor;
class thread_pool;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vorn::utils {

// The coroutine type of the whole program: runs on the loop's any_io_executor.
template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace vorn::utils
