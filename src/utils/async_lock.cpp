#include "utils/async_lock.h"

#include <boost/asio/awaitable.hpp>

namespace vorn::utils {

bool AsyncLock::try_lock() noexcept {
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void AsyncLock::unlock() noexcept {
  // With a waiter present the lock stays taken: ownership passes to that waiter.
  if (!waiters_.notify_one()) locked_ = false;
}

Awaitable<AsyncLock::Guard> AsyncLock::lock() {
  if (!try_lock()) co_await waiters_.wait();
  co_return Guard(this);
}

}  // namespace vorn::utils
