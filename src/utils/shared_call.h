#pragma once
// Calls that callers with equal arguments share.
//
// SharedCall: while the call for a key is in flight, every caller with an equal key
// waits for that one call and gets its result or its exception; the entry goes
// when the call ends (results are not kept). The call runs as its own coroutine,
// so a caller that is cancelled only stops waiting; when every caller has gone,
// the call is cancelled and the next caller starts a new one.
//
// LruSharedCall: the same, keeping successful results in an LRUCache.
// TimedCache: a result younger than `duration` seconds (on the given clock) is
// returned as is; otherwise the call runs again and replaces it. Calls are not
// shared, failures are not stored, entries are never removed.
//
// Keys need KeyHash (std::hash, pairs, tuples) and ==; results are copied to every
// caller. The objects are cheap handles: copies share their state. Loop-only.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "error/errors.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/lru_cache.h"
#include "utils/wait_list.h"

namespace vorn::utils {

template <typename Key, typename T, typename Hash = KeyHash<Key>, typename Eq = std::equal_to<Key>>
class SharedCall {
 public:
  using Function = std::function<Awaitable<T>(Key)>;

  explicit SharedCall(Function fn) : state_(std::make_shared<State>(std::move(fn))) {}

  Awaitable<T> operator()(Key key) const { return call(state_, std::move(key)); }

  // Keys whose call is running now.
  std::size_t in_flight() const noexcept { return state_->flights.size(); }

 private:
  struct Flight {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::size_t callers = 0;
    detail::WaitList waiters;
    boost::asio::cancellation_signal cancel;
  };
  using FlightPtr = std::shared_ptr<Flight>;

  struct State {
    explicit State(Function fn) : fn(std::move(fn)) {}
    Function fn;
    std::unordered_map<Key, FlightPtr, Hash, Eq> flights;

    void forget(const Key& key, const FlightPtr& flight) {
      auto found = flights.find(key);
      if (found != flights.end() && found->second == flight) flights.erase(found);
    }
  };
  using StatePtr = std::shared_ptr<State>;

  static Awaitable<void> run(StatePtr state, Key key, FlightPtr flight) {
    try {
      T value = co_await state->fn(key);
      flight->value.emplace(std::move(value));
    } catch (...) {
      flight->error = std::current_exception();
    }
    flight->done = true;
    state->forget(key, flight);
    flight->waiters.notify_all();
  }

  static Awaitable<T> call(StatePtr state, Key key) {
    FlightPtr flight;
    if (auto found = state->flights.find(key); found != state->flights.end()) {
      flight = found->second;
    } else {
      flight = std::make_shared<Flight>();
      state->flights.emplace(key, flight);
      // The handler keeps the flight, hence its cancellation signal, alive until
      // the spawned call has fully ended. The call may start (even finish) inline.
      // A statement of its own: GCC 12 mis-destroys temporaries of a call whose
      // arguments contain a co_await.
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, run(state, key, flight),
                            boost::asio::bind_cancellation_slot(flight->cancel.slot(),
                                                                [flight](std::exception_ptr) {}));
    }
    if (!flight->done) {
      ++flight->callers;
      // Not a destructor: a frame destroyed with the loop must not emit into
      // operations that are being torn down too.
      try {
        co_await flight->waiters.wait();
      } catch (...) {
        // The last caller to give up takes the call down with it.
        if (--flight->callers == 0 && !flight->done) {
          state->forget(key, flight);
          flight->cancel.emit(boost::asio::cancellation_type::terminal);
        }
        throw;
      }
      --flight->callers;
    }
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

  StatePtr state_;
};

template <typename Key, typename T, typename Hash = KeyHash<Key>, typename Eq = std::equal_to<Key>>
class LruSharedCall {
 public:
  using Function = typename SharedCall<Key, T, Hash, Eq>::Function;
  using Cache = LRUCache<Key, T, Hash, Eq>;

  // An own cache of cache_size entries.
  LruSharedCall(Function fn, std::size_t cache_size) : LruSharedCall(std::move(fn), nullptr, cache_size) {}
  // The given cache (which may count metrics), or an own one when it is null.
  // Throws error::ValueError("invalid cache size") with neither.
  LruSharedCall(Function fn, std::shared_ptr<Cache> cache, std::size_t cache_size = 0)
      : cache_(std::move(cache)), shared_(std::move(fn)) {
    if (!cache_) {
      if (cache_size == 0) throw error::ValueError("invalid cache size");
      cache_ = std::make_shared<Cache>(cache_size);
    }
  }

  Awaitable<T> operator()(Key key) const { return call(cache_, shared_, std::move(key)); }

  Cache& cache() const noexcept { return *cache_; }
  std::size_t in_flight() const noexcept { return shared_.in_flight(); }

 private:
  static Awaitable<T> call(std::shared_ptr<Cache> cache, SharedCall<Key, T, Hash, Eq> shared, Key key) {
    // contains() first, so only hits are counted on this path.
    if (cache->contains(key)) co_return *cache->get(key);
    T result = co_await shared(key);
    cache->set(key, result);
    co_return result;
  }

  std::shared_ptr<Cache> cache_;
  SharedCall<Key, T, Hash, Eq> shared_;
};

template <typename Key, typename T, typename Hash = KeyHash<Key>, typename Eq = std::equal_to<Key>>
class TimedCache {
 public:
  using Function = std::function<Awaitable<T>(Key)>;

  // The clock must outlive the cache.
  TimedCache(Function fn, double duration, const Clock& clock = system_clock())
      : state_(std::make_shared<State>(std::move(fn), duration, clock)) {}

  Awaitable<T> operator()(Key key) const { return call(state_, std::move(key)); }

  std::size_t size() const noexcept { return state_->entries.size(); }

 private:
  struct Stored {
    T value;
    double answered_at;
  };
  struct State {
    State(Function fn, double duration, const Clock& clock) : fn(std::move(fn)), duration(duration), clock(&clock) {}
    Function fn;
    double duration;
    const Clock* clock;
    std::unordered_map<Key, Stored, Hash, Eq> entries;
  };

  static Awaitable<T> call(std::shared_ptr<State> state, Key key) {
    if (auto found = state->entries.find(key); found != state->entries.end()) {
      if (state->clock->monotonic() - found->second.answered_at < state->duration) co_return found->second.value;
    }
    T value = co_await state->fn(key);
    state->entries.insert_or_assign(key, Stored{value, state->clock->monotonic()});
    co_return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vorn::utils
