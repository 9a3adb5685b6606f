#pragma once
// Broadcast event streams. A StreamController publishes events, errors and its end to
// every subscription of its Stream, first subscriber first; the Stream is what listeners
// see. Callbacks are plain (they run inside add()) or coroutines (started inside add(),
// on the controller's executor; add() returns a future of their end). Loop-only.
//
//   utils::StreamController<Header> on_header(executor);
//   auto sub = on_header.stream().listen([](const Header& h) { ... });
//   on_header.add(header);
//   Header next = co_await on_header.stream().first().wait();
//
// A subscription holds its callbacks until it is cancelled or closed: whoever owns what a
// callback captures cancels it first. Destroying the controller closes it.

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/async_fwd.h"
#include "utils/shared_future.h"

namespace vorn::utils {

// Settles when every coroutine callback started by one add() or add_error() has ended
// (at once when none was started). Failures of callbacks are logged, not reported here.
using Delivery = SharedFuture<std::monostate>;

namespace detail {

class StreamCore;

struct SubscriptionNode {
  virtual ~SubscriptionNode() = default;
  bool can_fire() const noexcept { return !is_paused && !is_canceled && !is_closed; }
  // Drops the callbacks and what they capture; never while one of them runs.
  virtual void release() noexcept = 0;

  std::weak_ptr<StreamCore> core;
  std::list<std::shared_ptr<SubscriptionNode>>::iterator position;
  bool linked = false;
  bool is_paused = false;
  bool is_canceled = false;
  bool is_closed = false;
  unsigned busy = 0;  // callbacks of this subscription running now
};

// Collects the coroutine callbacks one delivery starts.
class DeliveryTracker {
 public:
  explicit DeliveryTracker(std::shared_ptr<const boost::asio::any_io_executor> executor);
  // Spawns the callback; keepalive holds the callable the coroutine lives in until it ends.
  void start(Awaitable<void> callback, std::shared_ptr<const void> keepalive);
  Delivery finish();

  struct State;

 private:
  std::shared_ptr<const boost::asio::any_io_executor> executor_;
  std::shared_ptr<State> state_;
};

// The untyped part of a controller: the ordered subscription list.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  explicit StreamCore(const boost::asio::any_io_executor* executor);

  void link(const std::shared_ptr<SubscriptionNode>& node);
  void unlink(SubscriptionNode& node) noexcept;
  // The subscriptions present now, first to last: those added during a delivery wait for
  // the next event, and those cancelled during it are skipped by can_fire().
  std::vector<std::shared_ptr<SubscriptionNode>> snapshot() const;
  bool empty() const noexcept { return subscriptions_.empty(); }

  bool has_executor() const noexcept { return executor_ != nullptr; }
  DeliveryTracker begin_delivery() const { return DeliveryTracker(executor_); }
  // A callback that threw: logged, and delivery goes on with the next subscriber.
  static void report(std::exception_ptr error, const char* what) noexcept;

 private:
  std::shared_ptr<const boost::asio::any_io_executor> executor_;
  std::list<std::shared_ptr<SubscriptionNode>> subscriptions_;
};

// Marks a subscription that has run a callback; releases it afterwards if it can never
// fire again.
struct BusyGuard {
  explicit BusyGuard(SubscriptionNode& n) noexcept : node(n) { ++node.busy; }
  ~BusyGuard() {
    if (--node.busy == 0 && (node.is_canceled || node.is_closed)) node.release();
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  SubscriptionNode& node;
};

template <typename T>
struct TypedNode final : SubscriptionNode {
  std::function<void(const T&)> on_data;
  std::shared_ptr<std::function<Awaitable<void>(const T&)>> on_data_async;
  std::function<void(std::exception_ptr)> on_error;
  std::shared_ptr<std::function<Awaitable<void>(const std::exception_ptr&)>> on_error_async;
  std::function<void()> on_done;

  void release() noexcept override {
    on_data = nullptr;
    on_data_async.reset();
    on_error = nullptr;
    on_error_async.reset();
    on_done = nullptr;
  }
};

template <typename F, typename Arg>
constexpr bool is_coroutine_callback() {
  if constexpr (std::is_invocable_v<F&, Arg>)
    return std::is_same_v<std::invoke_result_t<F&, Arg>, Awaitable<void>>;
  else
    return false;
}

}  // namespace detail

template <typename T>
class StreamController;

// A listener's hold on a stream. A cheap handle: copies share the subscription, and
// dropping the last handle does not cancel it.
class Subscription {
 public:
  Subscription() = default;

  // A paused subscription misses what is delivered meanwhile; resume() takes it back.
  void pause() noexcept;
  void resume() noexcept;
  // Leaves the stream for good and drops the callbacks. Safe inside its own callback.
  void cancel() noexcept;

  bool is_paused() const noexcept { return node_ && node_->is_paused; }
  bool is_canceled() const noexcept { return node_ && node_->is_canceled; }
  bool is_closed() const noexcept { return node_ && node_->is_closed; }

 private:
  template <typename T>
  friend class Stream;
  explicit Subscription(std::shared_ptr<detail::SubscriptionNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::SubscriptionNode> node_;
};

// The public face of a StreamController. A cheap handle: copies share the controller's
// subscriptions and stay valid after it is gone (nothing is delivered then).
template <typename T>
class Stream {
 public:
  // Subscribes at the end of the list. on_data takes the event (by value or const&) and
  // returns nothing, or is a coroutine returning Awaitable<void>; on_error likewise takes
  // a std::exception_ptr; on_done takes nothing. Pass nullptr for a callback that is not wanted. A coroutine callback needs
  // a controller made with an executor (else std::logic_error).
  template <typename OnData, typename OnError = std::nullptr_t, typename OnDone = std::nullptr_t>
  Subscription listen(OnData on_data, OnError on_error = nullptr, OnDone on_done = nullptr) const {
    auto node = std::make_shared<detail::TypedNode<T>>();
    set_callback<const T&>(node->on_data, node->on_data_async, std::move(on_data));
    set_callback<const std::exception_ptr&>(node->on_error, node->on_error_async, std::move(on_error));
    if constexpr (!std::is_same_v<OnDone, std::nullptr_t>) node->on_done = std::move(on_done);
    if ((node->on_data_async || node->on_error_async) && !core_->has_executor())
      throw std::logic_error("a coroutine listener needs a stream controller with an executor");
    core_->link(node);
    return Subscription(std::move(node));
  }

  // The next event. An error first fails the future with that error; the controller's
  // close() first cancels it. Cancelling the future drops the subscription.
  SharedFuture<T> first() const {
    return where([](const T&) { return true; });
  }

  // The first coming event for which condition holds (a condition that throws fails the
  // future with that failure); otherwise as first().
  SharedFuture<T> where(std::function<bool(const T&)> condition) const {
    SharedFuture<T> future;
    auto on_data = [future, condition = std::move(condition)](const T& event) mutable {
      if (future.done()) return;
      bool match = false;
      try {
        match = condition(event);
      } catch (...) {
        future.set_exception(std::current_exception());
        return;
      }
      if (match) future.set_value(event);
    };
    auto on_error = [future](std::exception_ptr error) mutable { future.set_exception(std::move(error)); };
    auto on_done = [future]() mutable { future.cancel(); };
    Subscription subscription = listen(std::move(on_data), std::move(on_error), std::move(on_done));
    future.on_settled([subscription]() mutable { subscription.cancel(); });
    return future;
  }

 private:
  template <typename U>
  friend class StreamController;

  explicit Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

  template <typename Arg, typename Plain, typename Async, typename F>
  static void set_callback(Plain& plain, Async& async, F f) {
    if constexpr (std::is_same_v<F, std::nullptr_t>) {
      return;
    } else if constexpr (detail::is_coroutine_callback<F, Arg>()) {
      async = std::make_shared<typename Async::element_type>(std::move(f));
    } else {
      plain = std::move(f);
    }
  }

  std::shared_ptr<detail::StreamCore> core_;
};

template <typename T>
class StreamController {
 public:
  // Without an executor only plain callbacks may listen. With merge_repeated_events
  // (T must have ==), an event equal to the previous one reaches nobody.
  explicit StreamController(bool merge_repeated_events = false)
      : StreamController(Tag{}, nullptr, merge_repeated_events) {}
  explicit StreamController(const boost::asio::any_io_executor& executor, bool merge_repeated_events = false)
      : StreamController(Tag{}, &executor, merge_repeated_events) {}
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;
  ~StreamController() { close(); }

  const Stream<T>& stream() const noexcept { return stream_; }
  bool has_listener() const noexcept { return !core_->empty(); }

  // Calls every data callback that can fire, in subscription order. A plain callback
  // that throws is logged and the others still run.
  Delivery add(T event) {
    if (merge_) {
      if constexpr (std::equality_comparable<T>) {
        bool repeated = last_event_ && *last_event_ == event;
        last_event_ = event;
        if (repeated) return ready();
      }
    }
    auto core = core_;  // a callback may destroy this controller
    auto tracker = core->begin_delivery();
    for (auto& base : core->snapshot()) {
      auto& node = static_cast<detail::TypedNode<T>&>(*base);
      if (!node.can_fire()) continue;
      detail::BusyGuard busy(node);
      try {
        if (node.on_data) {
          node.on_data(event);
        } else if (node.on_data_async) {
          start_coroutine(tracker, node.on_data_async, event);
        }
      } catch (...) {
        detail::StreamCore::report(std::current_exception(), "stream listener failed");
      }
    }
    return tracker.finish();
  }

  // As add(), with the error callbacks; repeated errors are never merged.
  Delivery add_error(std::exception_ptr error) {
    auto core = core_;
    auto tracker = core->begin_delivery();
    for (auto& base : core->snapshot()) {
      auto& node = static_cast<detail::TypedNode<T>&>(*base);
      if (!node.can_fire()) continue;
      detail::BusyGuard busy(node);
      try {
        if (node.on_error) {
          node.on_error(error);
        } else if (node.on_error_async) {
          start_coroutine(tracker, node.on_error_async, error);
        }
      } catch (...) {
        detail::StreamCore::report(std::current_exception(), "stream error listener failed");
      }
    }
    return tracker.finish();
  }

  // Calls every done callback that can fire and closes every subscription, also those
  // whose callback throws (logged). Closed subscriptions leave the list; later listeners
  // are served as usual.
  void close() {
    auto core = core_;
    for (auto& base : core->snapshot()) {
      auto& node = static_cast<detail::TypedNode<T>&>(*base);
      {
        detail::BusyGuard busy(node);
        try {
          if (node.can_fire() && node.on_done) node.on_done();
        } catch (...) {
          detail::StreamCore::report(std::current_exception(), "stream done listener failed");
        }
        node.is_closed = true;
        core->unlink(node);
      }
    }
  }

 private:
  struct Tag {};
  StreamController(Tag, const boost::asio::any_io_executor* executor, bool merge)
      : core_(std::make_shared<detail::StreamCore>(executor)), stream_(core_), merge_(merge) {
    if (merge_ && !std::equality_comparable<T>)
      throw std::logic_error("merging repeated events needs comparable events");
  }

  // The coroutine may hold its argument by reference: it gets a copy that lives, with the
  // callable it runs in, until it ends.
  template <typename Callback, typename Arg>
  static void start_coroutine(detail::DeliveryTracker& tracker, const std::shared_ptr<Callback>& callback,
                              const Arg& arg) {
    auto held = std::make_shared<std::pair<std::shared_ptr<Callback>, Arg>>(callback, arg);
    auto started = (*held->first)(held->second);
    tracker.start(std::move(started), std::move(held));
  }

  static Delivery ready() {
    Delivery delivery;
    delivery.set_value({});
    return delivery;
  }

  std::shared_ptr<detail::StreamCore> core_;
  Stream<T> stream_;
  bool merge_;
  std::optional<T> last_event_;
};

}  // namespace vorn::utils
