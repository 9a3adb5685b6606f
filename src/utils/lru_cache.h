#pragma once
// Least-recently-used caches with O(1) operations (a list in use order plus a hash
// map into it). Loop-only, no locks.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/errors.h"

namespace prometheus {
class Counter;
}

namespace vorn::utils {

// std::hash, extended to pairs and tuples so composite keys work out of the box.
template <typename T>
struct KeyHash {
  std::size_t operator()(const T& value) const { return std::hash<T>{}(value); }
};

namespace detail {
inline std::size_t hash_combine(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace detail

template <typename... Ts>
struct KeyHash<std::tuple<Ts...>> {
  std::size_t operator()(const std::tuple<Ts...>& value) const {
    return std::apply(
        [](const auto&... parts) {
          std::size_t seed = 0;
          ((seed = detail::hash_combine(seed, KeyHash<std::decay_t<decltype(parts)>>{}(parts))), ...);
          return seed;
        },
        value);
  }
};

template <typename A, typename B>
struct KeyHash<std::pair<A, B>> {
  std::size_t operator()(const std::pair<A, B>& value) const {
    return detail::hash_combine(KeyHash<A>{}(value.first), KeyHash<B>{}(value.second));
  }
};

namespace detail {
// Out of line so that prometheus headers stay out of this one; null is a no-op.
void count(prometheus::Counter* counter) noexcept;
struct CacheCounters {
  prometheus::Counter* hits = nullptr;
  prometheus::Counter* misses = nullptr;
};
// Both counters, or none (logged at debug) when a name is already registered.
CacheCounters make_cache_counters(const std::string& metric_name, const std::string& ns);
}  // namespace detail

template <typename K, typename V, typename Hash = KeyHash<K>, typename Eq = std::equal_to<K>>
class LRUCache {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  // A capacity of 0 keeps nothing.
  explicit LRUCache(std::size_t capacity) : capacity_(capacity) {}
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;
  virtual ~LRUCache() = default;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  // Does not count as a use.
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Marks the entry most recently used; counts a hit or a miss.
  std::optional<V> get(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) {
      detail::count(counters_.misses);
      return std::nullopt;
    }
    detail::count(counters_.hits);
    order_.splice(order_.end(), order_, found->second);
    return found->second->second;
  }
  V get(const K& key, V fallback) {
    auto value = get(key);
    return value ? std::move(*value) : std::move(fallback);
  }

  // Inserts or replaces as the most recent entry, evicting the least recent when full.
  void set(K key, V value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.end(), order_, found->second);
      return;
    }
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(std::move(key), std::move(value));
    index_.emplace(order_.back().first, std::prev(order_.end()));
  }

  // Throws error::KeyError when the key is missing.
  void erase(const K& key) {
    if (!pop(key)) throw error::KeyError("key not in cache");
  }
  std::optional<V> pop(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    auto position = found->second;
    index_.erase(found);
    std::optional<V> value(std::move(position->second));
    order_.erase(position);
    return value;
  }
  V pop(const K& key, V fallback) {
    auto value = pop(key);
    return value ? std::move(*value) : std::move(fallback);
  }

  void clear() noexcept {
    index_.clear();
    order_.clear();
  }

  // Least recently used first; iterating does not count as use.
  const_iterator begin() const noexcept { return order_.begin(); }
  const_iterator end() const noexcept { return order_.end(); }
  std::vector<K> keys() const {
    std::vector<K> result;
    result.reserve(order_.size());
    for (const auto& entry : order_) result.push_back(entry.first);
    return result;
  }

 protected:
  detail::CacheCounters counters_;

 private:
  std::size_t capacity_;
  std::list<Entry> order_;
  // Keys are stored twice, once in each structure, so no entry points into another.
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash, Eq> index_;
};

// Counts get() hits and misses in the counters "<ns>_<metric_name>_cache_hit_count"
// and "..._cache_miss_count" (exposed with "_total") when given a metric name. A name already registered
// (a second cache of the same name) leaves this cache without counters.
template <typename K, typename V, typename Hash = KeyHash<K>, typename Eq = std::equal_to<K>>
class LRUCacheWithMetrics : public LRUCache<K, V, Hash, Eq> {
 public:
  explicit LRUCacheWithMetrics(std::size_t capacity, std::optional<std::string> metric_name = std::nullopt,
                               const std::string& ns = "daemon_cache")
      : LRUCache<K, V, Hash, Eq>(capacity) {
    if (metric_name) this->counters_ = detail::make_cache_counters(*metric_name, ns);
  }

  bool tracks_metrics() const noexcept { return this->counters_.hits != nullptr; }
};

}  // namespace vorn::utils
