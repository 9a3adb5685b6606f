#pragma once
// Coroutines started together and stopped together: a component spawns its loops
// here, cancel() stops them where they wait, join() waits until all have ended.
// add() also hands back the task itself, so a caller can wait for its result or
// stop it alone; started() and done() tell whether anything runs.

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/async_fwd.h"
#include "utils/event.h"
#include "utils/exceptions.h"
#include "utils/shared_future.h"

namespace vorn::utils {

namespace detail {
struct GroupTask;
// Emits a terminal cancellation to the task if it still runs; nothing otherwise.
void cancel_group_task(const std::weak_ptr<GroupTask>& task);
}  // namespace detail

// One task of a group, as add() returns it. A cheap handle: copies share the task.
template <typename T>
class Task {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // True once the task has ended: with a value, a failure or a cancellation.
  bool done() const noexcept { return result_.done(); }
  // Stops this task where it waits; nothing once it has ended.
  void cancel() const { detail::cancel_group_task(entry_); }
  // Waits for the end of the task: its value, its failure rethrown, or
  // operation_aborted when it was cancelled. The waiter itself is cancellable.
  Awaitable<T> wait() const { return wait_on(result_); }
  // Settles when the task ends; on_settled() runs callbacks at that moment.
  const SharedFuture<Value>& result() const noexcept { return result_; }

 private:
  friend class TaskGroup;

  static Awaitable<T> wait_on(SharedFuture<Value> result) {
    if constexpr (std::is_void_v<T>) {
      co_await result.wait();
    } else {
      T value = co_await result.wait();
      co_return value;
    }
  }

  SharedFuture<Value> result_;
  std::weak_ptr<detail::GroupTask> entry_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the tasks still running; they end on their own afterwards.
  ~TaskGroup();

  // Starts the task on the group's executor; it may run up to its first suspension
  // before spawn() returns. A task that throws ends alone: the failure is logged
  // at debug and the others go on.
  void spawn(Awaitable<void> task);
  // As spawn(), and returns the started task, which settles with the operation's
  // result (a failure is also kept there for whoever waits).
  template <typename T>
  Task<T> add(Awaitable<T> operation);

  // Sends a terminal cancellation to every running task: at once on the loop, else as the
  // loop's next step. done() is set (and started() cleared) at once, before the tasks
  // have unwound; join() still waits for them to end.
  void cancel();
  // Returns once no task is running (at once when none is). Cancellable.
  Awaitable<void> join();

  // Set while at least one task runs (cleared by cancel()).
  Event& started() const noexcept;
  // Set while no task runs, and from cancel() on until the next task starts.
  Event& done() const noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  struct State;

 private:
  std::weak_ptr<detail::GroupTask> start(Awaitable<void> task);

  template <typename T>
  static Awaitable<void> run_into(Awaitable<T> operation, SharedFuture<typename Task<T>::Value> result) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        result.set_value({});
      } else {
        T value = co_await std::move(operation);
        result.set_value(std::move(value));
      }
    } catch (...) {
      auto error = std::current_exception();
      if (is_cancellation(error))
        result.cancel();
      else
        result.set_exception(error);
      throw;  // the group logs it too
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
Task<T> TaskGroup::add(Awaitable<T> operation) {
  Task<T> task;
  task.entry_ = start(run_into<T>(std::move(operation), task.result_));
  return task;
}

}  // namespace vorn::utils
