#pragma once
// Coroutines started together and stopped together: a component spawns its loops
// here, cancel() stops them where they wait, join() waits until all have ended.

#include <cstddef>
#include <memory>

#include "utils/async_fwd.h"

namespace vorn::utils {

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
  // Sends a terminal cancellation to every running task: at once on the loop, else as the
  // loop's next step.
  void cancel();
  // Returns once no task is running (at once when none is). Cancellable.
  Awaitable<void> join();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::utils
