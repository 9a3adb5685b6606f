/*
 * Implements the untyped parts of broadcast streams. DeliveryTracker counts the coroutine
 * callbacks that one delivery spawned and settles its Delivery once finish() has been called and
 * that count is back at zero. StreamCore keeps the ordered subscription list, and each node stores
 * its own list position. Subscription flips the node's flags, and cancel() also unlinks the node
 * and drops its callbacks.
 */
#include "utils/stream_controller.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "utils/exceptions.h"
#include "utils/log.h"

namespace asio = boost::asio;

namespace vorn::utils {

namespace detail {

namespace {
auto logger() {
  static auto l = log::get("vorn.utils.stream");
  return l;
}
}  // namespace

struct DeliveryTracker::State {
  std::size_t running = 0;
  bool finished = false;
  Delivery delivery;

  void settle_if_over() {
    // Needs both conditions: with two coroutines started, finish() only marks finished, and the
    // second end handler, bringing running to 0, settles.
    if (finished && running == 0) delivery.set_value({});
  }
};

DeliveryTracker::DeliveryTracker(std::shared_ptr<const asio::any_io_executor> executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

void DeliveryTracker::start(Awaitable<void> callback, std::shared_ptr<const void> keepalive) {
  ++state_->running;
  // The handler holds keepalive, so the callable and its argument copy outlive the coroutine;
  // cancellations are not logged as failures.
  auto on_end = [state = state_, keepalive = std::move(keepalive)](std::exception_ptr error) {
    if (error && !is_cancellation(error))
      VLOG_WARNING(logger(), "stream listener failed: {}", describe(error));
    --state->running;
    state->settle_if_over();
  };
  asio::co_spawn(*executor_, std::move(callback), std::move(on_end));
}

Delivery DeliveryTracker::finish() {
  state_->finished = true;
  state_->settle_if_over();
  return state_->delivery;
}

StreamCore::StreamCore(const asio::any_io_executor* executor) {
  if (executor) executor_ = std::make_shared<const asio::any_io_executor>(*executor);
}

void StreamCore::link(const std::shared_ptr<SubscriptionNode>& node) {
  node->core = weak_from_this();
  // The stored iterator lets unlink() erase without searching; linked stops a second erase after
  // close() or cancel().
  node->position = subscriptions_.insert(subscriptions_.end(), node);
  node->linked = true;
}

void StreamCore::unlink(SubscriptionNode& node) noexcept {
  if (!node.linked) return;
  node.linked = false;
  subscriptions_.erase(node.position);
}

std::vector<std::shared_ptr<SubscriptionNode>> StreamCore::snapshot() const {
  return {subscriptions_.begin(), subscriptions_.end()};
}

void StreamCore::report(std::exception_ptr error, const char* what) noexcept {
  // report() is noexcept, so a throwing logger is swallowed here.
  try {
    VLOG_WARNING(logger(), "{}: {}", what, describe(error));
  } catch (...) {
  }
}

}  // namespace detail

void Subscription::pause() noexcept {
  if (node_) node_->is_paused = true;
}

void Subscription::resume() noexcept {
  if (node_) node_->is_paused = false;
}

void Subscription::cancel() noexcept {
  if (!node_ || node_->is_canceled) return;
  node_->is_canceled = true;
  if (auto core = node_->core.lock()) core->unlink(*node_);
  // While a callback of this node runs, its BusyGuard releases on exit instead, so cancelling from
  // inside a callback never destroys the running callable.
  if (node_->busy == 0) node_->release();
}

}  // namespace vorn::utils
