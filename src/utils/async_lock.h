#pragma once
// A fair (first come, first served) mutex for coroutines on the loop.

#include <utility>

#include "utils/async_fwd.h"
#include "utils/wait_list.h"

namespace vorn::utils {

// Owns a lock until destroyed, moved from, or unlock()ed; for any lock with unlock().
template <class Lock>
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  void unlock() noexcept {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }
  bool owns_lock() const noexcept { return lock_ != nullptr; }
  // Gives up the guard without unlocking; the caller must unlock().
  Lock* release() noexcept { return std::exchange(lock_, nullptr); }

 private:
  friend Lock;
  explicit LockGuard(Lock* lock) noexcept : lock_(lock) {}
  Lock* lock_ = nullptr;
};

class AsyncLock {
 public:
  using Guard = LockGuard<AsyncLock>;

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits in arrival order. A waiter cancelled before its turn leaves the queue
  // and throws boost::system::system_error(operation_aborted).
  Awaitable<Guard> lock();
  // Takes the lock only if it is free and nobody queues for it.
  bool try_lock() noexcept;
  // Hands the lock straight to the first waiter, so a newcomer cannot overtake it.
  void unlock() noexcept;

  bool locked() const noexcept { return locked_; }
  std::size_t waiters() const noexcept { return waiters_.size(); }

 private:
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace vorn::utils
