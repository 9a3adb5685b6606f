#pragma once
// A flag coroutines can wait for. Loop-only.

#include "utils/async_fwd.h"
#include "utils/wait_list.h"

namespace vorn::utils {

class Event {
 public:
  // Wakes every waiter; later waits return at once until clear().
  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }

  // Returns at once when set. A waiter woken by set() returns normally even if the
  // event is cleared again before it resumes. Cancellable: a cancelled waiter
  // throws boost::system::system_error(operation_aborted).
  Awaitable<void> wait();

  std::size_t waiters() const noexcept { return waiters_.size(); }

 private:
  bool set_ = false;
  detail::WaitList waiters_;
};

}  // namespace vorn::utils
