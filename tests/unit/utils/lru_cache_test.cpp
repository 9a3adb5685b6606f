/*
 * Checks LRUCache's ordering rules. set and get move a key to the most recent end; contains, size
 * and iteration leave the order alone. Adding a new key to a full cache evicts the least recent
 * one. Missing keys give nullopt or the caller's default, and erase throws KeyError.
 * LRUCacheWithMetrics counts hits and misses of get under a process-wide name, so only the first
 * cache with a given name gets counters.
 */
#include "utils/lru_cache.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "utils/metrics.h"

namespace vorn::utils {
namespace {

using Cache = LRUCache<std::string, int>;
using Keys = std::vector<std::string>;

TEST(LRUCache, GetRefreshesAnEntrySoTheOtherOneIsEvicted) {
  Cache cache(2);
  cache.set("a", 1);
  cache.set("b", 2);
  EXPECT_EQ(cache.get("a"), 1);
  cache.set("c", 3);
  EXPECT_FALSE(cache.contains("b"));
  // Reading a refreshed it, so b was least recent when c arrived; keys lists entries from least to
  // most recent.
  EXPECT_EQ(cache.keys(), (Keys{"a", "c"}));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LRUCache, ContainsSizeAndIterationDoNotRefresh) {
  Cache cache(2);
  cache.set("a", 1);
  cache.set("b", 2);
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_EQ(cache.size(), 2u);
  // Iteration yields key-value pairs in the same order as keys and refreshes nothing.
  std::vector<std::pair<std::string, int>> listed(cache.begin(), cache.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
  cache.set("c", 3);
  // contains and iteration did not refresh a, so a is evicted rather than b.
  EXPECT_EQ(cache.keys(), (Keys{"b", "c"}));
}

TEST(LRUCache, SettingAnExistingKeyReplacesAndRefreshesWithoutEvicting) {
  Cache cache(2);
  cache.set("a", 1);
  cache.set("b", 2);
  // Replacing a moves it to the newest end, and nothing is evicted because the size stays 2.
  cache.set("a", 10);
  EXPECT_EQ(cache.keys(), (Keys{"b", "a"}));
  cache.set("c", 3);
  EXPECT_EQ(cache.keys(), (Keys{"a", "c"}));
  EXPECT_EQ(cache.get("a", -1), 10);
}

TEST(LRUCache, MissingKeysGiveDefaultsAndEraseThrows) {
  Cache cache(3);
  cache.set("a", 1);
  EXPECT_EQ(cache.get("zz"), std::nullopt);
  EXPECT_EQ(cache.get("zz", -1), -1);
  // pop with a default returns that default for a missing key, where erase throws.
  EXPECT_EQ(cache.pop("zz", -2), -2);
  EXPECT_THROW(cache.erase("zz"), error::KeyError);

  EXPECT_EQ(cache.pop("a", -1), 1);
  EXPECT_FALSE(cache.contains("a"));
  cache.set("b", 2);
  cache.erase("b");
  EXPECT_TRUE(cache.empty());

  cache.set("c", 3);
  cache.set("d", 4);
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_TRUE(cache.keys().empty());
}

TEST(LRUCache, ZeroCapacityKeepsNothing) {
  Cache cache(0);
  cache.set("a", 1);
  EXPECT_TRUE(cache.empty());
}

TEST(LRUCache, TupleKeys) {
  LRUCache<std::tuple<std::string, int, std::string>, std::string> cache(4);
  cache.set({"example.org", 80, "tcp"}, "10.0.0.1");
  cache.set({"example.org", 80, "udp"}, "10.0.0.2");
  // A key that differs in a single element, here the port, is a miss.
  EXPECT_EQ(cache.get({"example.org", 80, "tcp"}), "10.0.0.1");
  EXPECT_EQ(cache.get({"example.org", 81, "tcp"}), std::nullopt);
}

// Counter names are process-wide, so each test uses its own.
TEST(LRUCacheWithMetrics, CountsHitsAndMissesOfGet) {
  LRUCacheWithMetrics<std::string, int> cache(2, "lru_test_counts");
  ASSERT_TRUE(cache.tracks_metrics());
  cache.set("a", 1);
  cache.get("a");
  cache.get("a", 0);
  cache.get("b");
  cache.contains("b");  // no count
  const std::string text = metrics_text();
  // Both get overloads count: two hits on a and one miss on b, while contains adds nothing.
  // Without a namespace the exported name starts with daemon_cache_; below, the given namespace
  // replaces daemon.
  EXPECT_NE(text.find("\ndaemon_cache_lru_test_counts_cache_hit_count_total 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndaemon_cache_lru_test_counts_cache_miss_count_total 1\n"), std::string::npos) << text;
}

TEST(LRUCacheWithMetrics, SecondCacheOfTheSameNameRunsWithoutCounters) {
  LRUCacheWithMetrics<std::string, int> first(2, "lru_test_twice", "test_space");
  LRUCacheWithMetrics<std::string, int> second(2, "lru_test_twice", "test_space");
  EXPECT_TRUE(first.tracks_metrics());
  // The name is already registered, so the second cache runs without counters, and its hit leaves
  // the first cache's counter at 0.
  EXPECT_FALSE(second.tracks_metrics());
  second.set("a", 1);
  EXPECT_EQ(second.get("a"), 1);
  EXPECT_NE(metrics_text().find("\ntest_space_lru_test_twice_cache_hit_count_total 0\n"), std::string::npos);

  // A cache built without a name gets no counters.
  LRUCacheWithMetrics<std::string, int> unnamed(2);
  EXPECT_FALSE(unnamed.tracks_metrics());
}

}  // namespace
}  // namespace vorn::utils
