#pragma once
// Building block of the async primitives: a FIFO of suspended coroutines that the
// owner wakes one at a time or all at once. Loop-only, no locks.

#include <cstddef>

#include "utils/async_fwd.h"

namespace vorn::utils::detail {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still suspended end with operation_aborted.
  ~WaitList();

  // Suspends until notify_one/notify_all picks this waiter. A waiter whose
  // coroutine is cancelled first leaves the list and throws
  // boost::system::system_error(operation_aborted). Once picked, it returns
  // normally even if a cancellation arrives in the meantime.
  Awaitable<void> wait();

  // Wakes the longest waiting coroutine; false when there was none.
  bool notify_one();
  // Wakes every waiter present now; returns how many.
  std::size_t notify_all();

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }

  struct Node;

 private:
  void link(Node* node) noexcept;
  void unlink(Node* node) noexcept;
  static void wake(Node* node) noexcept;

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vorn::utils::detail
