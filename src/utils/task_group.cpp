#include "utils/task_group.h"

#include "utils/exceptions.h"

#include <exception>
#include <list>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "utils/log.h"
#include "utils/wait_list.h"

namespace asio = boost::asio;

namespace vorn::utils {

namespace detail {
struct GroupTask {
  explicit GroupTask(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  // co_spawn parks its cancellation handler inside this signal.
  asio::cancellation_signal cancel;
  std::list<std::shared_ptr<GroupTask>>::iterator position;
  bool running = true;
};

void cancel_group_task(const std::weak_ptr<GroupTask>& weak) {
  auto task = weak.lock();
  if (!task || !task->running) return;
  // On the loop, for the reason given in TaskGroup::cancel().
  asio::dispatch(task->executor, [task] {
    if (task->running) task->cancel.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace detail

using detail::GroupTask;

struct TaskGroup::State {
  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) { done.set(); }
  asio::any_io_executor executor;
  std::list<std::shared_ptr<GroupTask>> tasks;
  detail::WaitList joiners;
  Event started;
  Event done;
};

namespace {
// Owned by a task's completion handler. The handler is also destroyed without a
// call when the loop is torn down with the task pending: the task then leaves
// the group quietly, without signalling into operations being torn down too.
struct Membership {
  std::shared_ptr<TaskGroup::State> state;
  // Keeps the task's signal alive as long as co_spawn holds the handler.
  std::shared_ptr<GroupTask> task;

  Membership(std::shared_ptr<TaskGroup::State> s, std::shared_ptr<GroupTask> t)
      : state(std::move(s)), task(std::move(t)) {}
  Membership(Membership&& other) noexcept = default;
  Membership& operator=(Membership&&) = delete;
  ~Membership() { leave(); }

  void leave() noexcept {
    if (state) {
      task->running = false;
      std::exchange(state, nullptr)->tasks.erase(task->position);
    }
  }
};
}  // namespace

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(Awaitable<void> task) { start(std::move(task)); }

std::weak_ptr<GroupTask> TaskGroup::start(Awaitable<void> task) {
  auto entry = std::make_shared<GroupTask>(state_->executor);
  entry->position = state_->tasks.insert(state_->tasks.end(), entry);
  state_->done.clear();
  state_->started.set();
  auto on_end = [membership = Membership(state_, entry)](std::exception_ptr error) mutable {
    if (error && !is_cancellation(error))
      VLOG_DEBUG(vorn::log::get("vorn.utils"), "task in group failed: {}", describe(error));
    auto state = membership.state;
    membership.leave();
    if (state->tasks.empty()) {
      state->started.clear();
      state->done.set();
      state->joiners.notify_all();
    }
  };
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(entry->cancel.slot(), std::move(on_end)));
  return entry;
}

void TaskGroup::cancel() {
  state_->started.clear();
  state_->done.set();
  if (state_->tasks.empty()) return;  // also spares a loop that may be gone already
  // Emitted on the loop: co_spawn forwards an emission from elsewhere by posting a step that
  // reads its own signal, which a task ending first in the meantime has already destroyed.
  // Only the tasks running now; a copy, as emitting may let tasks end and leave the list.
  std::vector<std::shared_ptr<GroupTask>> running(state_->tasks.begin(), state_->tasks.end());
  asio::dispatch(state_->executor, [running = std::move(running)] {
    for (auto& task : running)
      if (task->running) task->cancel.emit(asio::cancellation_type::terminal);
  });
}

Awaitable<void> TaskGroup::join() {
  auto state = state_;  // the group may be destroyed while we wait
  while (!state->tasks.empty()) co_await state->joiners.wait();
}

Event& TaskGroup::started() const noexcept { return state_->started; }
Event& TaskGroup::done() const noexcept { return state_->done; }

std::size_t TaskGroup::size() const noexcept { return state_->tasks.size(); }

}  // namespace vorn::utils
