/*
 * Starts and stops the daemon's components in dependency stages. ComponentManager builds its
 * components from default factories, swaps in replacements and leaves out skipped names.
 * sort_components groups the components into stages in which each one depends only on earlier
 * stages. start runs each stage's components concurrently and goes past ordinary failures, ending
 * only on FatalStartError; stop walks the stages in reverse and stops only running components. A
 * process-wide, mutex-guarded table of named conditions lets a component's state be tested by
 * name.
 */
#include "daemon/component.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/log.h"

namespace asio = boost::asio;

namespace vorn::daemon {
namespace {

auto logger() {
  static auto l = log::get("vorn.daemon.component");
  return l;
}


// Runs every task concurrently and waits for all; the caller's cancellation reaches each task.
// The failures, in task order (null for a task that succeeded).
asio::awaitable<std::vector<std::exception_ptr>> run_concurrently(std::vector<asio::awaitable<void>> tasks) {
  // An empty list returns an empty result without building a parallel group.
  if (tasks.empty()) co_return std::vector<std::exception_ptr>{};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Each task becomes a deferred co_spawn, so none runs until the parallel group launches them
  // together.
  for (auto& task : tasks) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  // wait_for_all lets every task finish even when one fails, so one component's failure never cuts
  // short its siblings.
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;  // each task logs its own failure
  // Once all tasks have ended, a cancellation seen by this coroutine is raised as
  // operation_aborted instead of the failures being returned.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::vector<std::exception_ptr>(failures.begin(), failures.end());
}

std::mutex& conditions_mutex() {
  static std::mutex m;
  return m;
}
// Shared by every ComponentManager in the process; register_condition and evaluate_condition reach
// it only under conditions_mutex.
std::map<std::string, RequiredCondition, std::less<>>& conditions() {
  static std::map<std::string, RequiredCondition, std::less<>> c;
  return c;
}

}  // namespace

Component::Component(std::string name, std::vector<std::string> depends_on, ComponentManager& manager)
    : name_(std::move(name)), depends_on_(std::move(depends_on)), manager_(manager) {}

conf::Config& Component::conf() const { return manager_.conf(); }

// The default status is null, which the status command treats as nothing to report.
asio::awaitable<json> Component::get_status() { co_return json(); }

namespace {
// Runs one start or stop, logging how it ended when it did not succeed.
asio::awaitable<void> logged(asio::awaitable<void> step, const std::string& name, const char* cancelled_text,
                             const char* failed_text) {
  try {
    co_await std::move(step);
  } catch (...) {
    auto e = std::current_exception();
    // Cancellation is logged at info level and any other error at error level. Either way the
    // exception is rethrown, so run_concurrently still records it as a failure.
    if (utils::is_cancellation(e))
      VLOG_INFO(logger(), fmt::runtime(cancelled_text), name);
    else
      VLOG_ERROR(logger(), "{}: {}", fmt::format(fmt::runtime(failed_text), name), utils::describe(e));
    std::rethrow_exception(e);
  }
}
}  // namespace

asio::awaitable<void> Component::setup_wrapped() {
  co_await logged(start(), name_, "Cancelled setup of {} component", "Error setting up {}");
  // running_ is set only after start completes without throwing, so a failed setup leaves the
  // component counted as down.
  running_ = true;
}

asio::awaitable<void> Component::stop_wrapped() {
  co_await logged(stop(), name_, "Cancelled stop of {} component", "Error stopping {}");
  // A stop that throws skips this line and leaves running_ true.
  running_ = false;
}

ComponentManager::ComponentManager(conf::Config& conf, AnalyticsManager* analytics,
                                   std::vector<std::string> skip_components,
                                   std::map<std::string, ComponentFactory> defaults,
                                   std::map<std::string, ComponentFactory> replacements)
    : conf_(conf), analytics_(analytics), skip_(std::move(skip_components)) {
  std::vector<std::string> unexpected;
  // A replacement name must already exist among the defaults. All unknown names are gathered into
  // one invalid_argument, so replacements for a and b with neither default give "unexpected
  // components: a, b".
  for (auto& [name, factory] : replacements) {
    if (!defaults.contains(name))
      unexpected.push_back(name);
    else
      defaults[name] = std::move(factory);
  }
  if (!unexpected.empty()) {
    std::string names;
    for (const auto& n : unexpected) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument("unexpected components: " + names);
  }
  for (auto& [name, factory] : defaults) {
    // A skipped name gets no instance at all, so it is absent from status, lookup and ordering.
    // The map iterates in name order, so components_ is filled alphabetically.
    if (std::find(skip_.begin(), skip_.end(), name) != skip_.end()) continue;
    components_.push_back(factory(*this));
  }
}

ComponentManager::~ComponentManager() = default;

std::vector<std::vector<Component*>> ComponentManager::sort_components(bool reverse) const {
  std::vector<Component*> remaining;
  for (const auto& c : components_) remaining.push_back(c.get());
  std::set<std::string, std::less<>> staged;
  std::vector<std::vector<Component*>> stages;
  // Each pass stages every remaining component whose dependencies were all staged by earlier
  // passes. For example, with b depending on a and c depending on b, the stages are [a], [b], [c].
  // A dependency on a skipped or unknown name is never staged.
  while (!remaining.empty()) {
    std::vector<Component*> stage, rest;
    for (auto* c : remaining) {
      bool ready = std::all_of(c->depends_on().begin(), c->depends_on().end(),
                               [&](const std::string& d) { return staged.contains(d); });
      (ready ? stage : rest).push_back(c);
    }
    // A pass that stages nothing means a dependency cycle or an unmet dependency; the stuck names
    // are reported in sorted order.
    if (stage.empty()) {
      std::vector<std::string> names;
      for (auto* c : rest) names.push_back(c->component_name());
      std::sort(names.begin(), names.end());
      throw error::ComponentStartConditionNotMetError(names);
    }
    // Sorting by name keeps stage contents and log order the same from run to run.
    std::sort(stage.begin(), stage.end(),
              [](Component* a, Component* b) { return a->component_name() < b->component_name(); });
    for (auto* c : stage) staged.insert(c->component_name());
    stages.push_back(std::move(stage));
    remaining = std::move(rest);
  }
  // Reversal is used for stopping, so dependents stop before the components they depend on.
  if (reverse) std::reverse(stages.begin(), stages.end());
  return stages;
}

asio::awaitable<void> ComponentManager::start() {
  for (auto& stage : sort_components()) {
    std::vector<asio::awaitable<void>> tasks;
    std::string names;
    for (auto* c : stage) names += (names.empty() ? "" : ", ") + c->component_name();
    VLOG_INFO(logger(), "Starting components: {}", names);
    // A component that is already running is not set up again, so a second start retries only the
    // components that are down.
    for (auto* c : stage)
      if (!c->running()) tasks.push_back(c->setup_wrapped());
    // A component that failed stays down and the next stages start without it, unless its
    // failure is one the service cannot run with.
    const auto failures = co_await run_concurrently(std::move(tasks));
    for (const auto& failure : failures) {
      if (!failure) continue;
      // Only FatalStartError ends start. Other failures were already logged by logged() and are
      // dropped here.
      try {
        std::rethrow_exception(failure);
      } catch (const FatalStartError&) {
        throw;
      } catch (...) {
      }
    }
  }
  // started_ is set only when every stage got through without a fatal error or a cancellation.
  started_ = true;
}

asio::awaitable<void> ComponentManager::stop() {
  std::vector<std::vector<Component*>> stages;
  try {
    stages = sort_components(true);
  } catch (const error::ComponentStartConditionNotMetError&) {
    co_return;  // nothing could be ordered, so nothing was started
  }
  for (auto& stage : stages) {
    std::vector<asio::awaitable<void>> tasks;
    std::string names;
    for (auto* c : stage) names += c->running() ? (names.empty() ? "" : ", ") + c->component_name() : "";
    if (!names.empty()) VLOG_INFO(logger(), "Stopping components: {}", names);
    for (auto* c : stage)
      if (c->running()) tasks.push_back(c->stop_wrapped());
    // The returned failures are ignored, so later stages still stop; each failure was already
    // logged.
    co_await run_concurrently(std::move(tasks));
  }
}

// An unknown name throws KeyError rather than counting as not running; the first component found
// stopped returns false at once.
bool ComponentManager::all_components_running(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    auto* c = find_component(name);
    if (!c) throw error::KeyError(name + " is not a known Component");
    if (!c->running()) return false;
  }
  return true;
}

std::map<std::string, bool> ComponentManager::get_components_status() const {
  std::map<std::string, bool> out;
  // Keyed in a sorted map, so the status command lists components alphabetically.
  for (const auto& c : components_) out[c->component_name()] = c->running();
  return out;
}

Component* ComponentManager::find_component(std::string_view name) const {
  for (const auto& c : components_)
    if (c->component_name() == name) return c.get();
  return nullptr;
}

Component& ComponentManager::get_actual_component(std::string_view name) const {
  auto* c = find_component(name);
  if (!c) throw error::KeyError(std::string(name));
  return *c;
}

void ComponentManager::register_condition(RequiredCondition condition) {
  std::lock_guard lock(conditions_mutex());
  // Registering the same name twice is a logic error, not an overwrite.
  if (conditions().contains(condition.name))
    throw std::logic_error("condition " + condition.name + " is already registered");
  std::string name = condition.name;
  conditions().emplace(std::move(name), std::move(condition));
}

std::pair<bool, std::string> ComponentManager::evaluate_condition(std::string_view name) const {
  RequiredCondition condition;
  {
    std::lock_guard lock(conditions_mutex());
    auto it = conditions().find(name);
    if (it == conditions().end()) throw std::logic_error("unknown condition " + std::string(name));
    // The condition is copied out so that its test runs without holding the mutex.
    condition = it->second;
  }
  bool result = false;
  // Any std::exception from the lookup or the test is logged and counts as false, so the caller
  // receives the condition's message instead of an error.
  try {
    auto* c = find_component(condition.component);
    if (!c) throw error::KeyError(condition.component + " is not a known Component");
    result = condition.test(*c);
  } catch (const std::exception& e) {
    VLOG_ERROR(logger(), "failed to evaluate condition: {}", e.what());
  }
  // The message is returned only when the condition fails; success gives an empty string.
  return {result, result ? std::string() : condition.message};
}

}  // namespace vorn::daemon
