/*
 * Sets or awaits a flag; set() raises it and wakes every waiter on the list at once.
 */
#include "utils/event.h"

#include <boost/asio/awaitable.hpp>

namespace vorn::utils {

void Event::set() {
  set_ = true;
  waiters_.notify_all();
}

Awaitable<void> Event::wait() {
  if (set_) co_return;
  co_await waiters_.wait();
}

}  // namespace vorn::utils
