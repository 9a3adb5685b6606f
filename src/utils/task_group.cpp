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

namespace {
struct Task {
  // co_spawn parks its cancellation handler inside this signal.
  asio::cancellation_signal cancel;
  std::list<std::shared_ptr<Task>>::iterator position;
};

}  // namespace

struct TaskGroup::State {
  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  std::list<std::shared_ptr<Task>> tasks;
  detail::WaitList joiners;
};

namespace {
// Owned by a task's completion handler. The handler is also destroyed without a
// call when the loop is torn down with the task pending: the task then leaves
// the group quietly, without signalling into operations being torn down too.
struct Membership {
  std::shared_ptr<TaskGroup::State> state;
  // Keeps the task's signal alive as long as co_spawn holds the handler.
  std::shared_ptr<Task> task;

  Membership(std::shared_ptr<TaskGroup::State> s, std::shared_ptr<Task> t) : state(std::move(s)), task(std::move(t)) {}
  Membership(Membership&& other) noexcept = default;
  Membership& operator=(Membership&&) = delete;
  ~Membership() { leave(); }

  void leave() noexcept {
    if (state) std::exchange(state, nullptr)->tasks.erase(task->position);
  }
};
}  // namespace

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(Awaitable<void> task) {
  auto entry = std::make_shared<Task>();
  entry->position = state_->tasks.insert(state_->tasks.end(), entry);
  auto on_end = [membership = Membership(state_, entry)](std::exception_ptr error) mutable {
    if (error && !is_cancellation(error))
      VLOG_DEBUG(vorn::log::get("vorn.utils"), "task in group failed: {}", describe(error));
    auto state = membership.state;
    membership.leave();
    if (state->tasks.empty()) state->joiners.notify_all();
  };
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(entry->cancel.slot(), std::move(on_end)));
}

void TaskGroup::cancel() {
  // Emitted on the loop: co_spawn forwards an emission from elsewhere by posting a step that
  // reads its own signal, which a task ending first in the meantime has already destroyed.
  // Only the tasks running now; a copy, as emitting may let tasks end and leave the list.
  std::vector<std::shared_ptr<Task>> running(state_->tasks.begin(), state_->tasks.end());
  asio::dispatch(state_->executor, [running = std::move(running)] {
    for (auto& task : running) task->cancel.emit(asio::cancellation_type::terminal);
  });
}

Awaitable<void> TaskGroup::join() {
  auto state = state_;  // the group may be destroyed while we wait
  while (!state->tasks.empty()) co_await state->joiners.wait();
}

std::size_t TaskGroup::size() const noexcept { return state_->tasks.size(); }

}  // namespace vorn::utils
