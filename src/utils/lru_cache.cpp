/*
 * Out-of-line helpers for LRUCache metrics: a counter increment that does nothing on null, and
 * registration of the hit and miss counters under the cache's metric name.
 */
#include "utils/lru_cache.h"

#include <prometheus/counter.h>

#include "utils/log.h"
#include "utils/metrics.h"

namespace vorn::utils::detail {

void count(prometheus::Counter* counter) noexcept {
  if (counter) counter->Increment();
}

CacheCounters make_cache_counters(const std::string& metric_name, const std::string& ns) {
  try {
    CacheCounters counters;
    counters.hits = &register_counter(metric_name + "_cache_hit_count", "Number of cache hits", ns);
    counters.misses = &register_counter(metric_name + "_cache_miss_count", "Number of cache misses", ns);
    return counters;
  } catch (const error::ValueError& e) {
    VLOG_DEBUG(vorn::log::get("vorn.utils"), "failed to set up prometheus {}_cache_miss_count metric: {}", metric_name,
               e.what());
    // An empty CacheCounters holds two null pointers, so count() ignores every hit and miss.
    return {};
  }
}

}  // namespace vorn::utils::detail
